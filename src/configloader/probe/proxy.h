// The proxy a probe goes through: chosen from the environment, checked as libcurl reads it, and
// its password hidden in errors.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace configloader::probe {

using platform::Error;
using platform::Result;

/// The proxy for `scheme` in curl's order: https_proxy, HTTPS_PROXY (http_proxy, HTTP_PROXY for
/// http), all_proxy, ALL_PROXY, "" counting as unset; "" for none. curl would ignore HTTP_PROXY.
std::string proxyFor(std::string_view scheme);

/// Checks a proxy URL as libcurl reads it, so that curl never refuses it late or drops it and
/// goes direct: it parses, has a scheme of curl's proxies, user information where withoutPassword
/// reads it, and no control byte in its decoded user name and password. The scheme in lower case.
/// Error, never showing the password: curl's text, or one of our own naming the fault.
Result<std::string> checkProxy(std::string_view proxy);

/// "via proxy PROXY: cause", the proxy's password hidden in both.
std::string proxyFailure(std::string_view proxy, std::string_view cause);

/// no_proxy or NO_PROXY: the hosts reached without a proxy; "" for none.
std::string noProxyList();

/// Whether curl goes to `host` directly by no_proxy's `list`: "*", a name and the hosts below
/// it, an address, or with "/bits" its IPv4 network.
bool isInNoProxyList(std::string_view host, std::string_view list);

/// The proxy URL as an error may show it: the password, up to the last "@", written as "***".
std::string withoutPassword(std::string_view proxy);

/// `text` with every appearance of the proxy URL, and of its password after the user name,
/// replaced by the form withoutPassword gives.
std::string hideProxyPassword(std::string_view text, std::string_view proxy);

}  // namespace configloader::probe
