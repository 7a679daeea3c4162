// The proxy a probe goes through: chosen from the environment, checked as libcurl reads it, and
// its password hidden in errors.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace configloader::probe {

using platform::Error;
using platform::Result;

/// The proxy for a request with `scheme` in curl's order: https_proxy, HTTPS_PROXY for https
/// (http_proxy, HTTP_PROXY otherwise), then all_proxy, ALL_PROXY; one set to "" counts as unset;
/// "" for none. Chosen here rather than by curl, which ignores HTTP_PROXY.
std::string proxyFor(std::string_view scheme);

/// Checks a proxy URL as libcurl reads it, so that curl is never handed one it would refuse late
/// or drop without a word and go direct: it parses, its scheme is one of curl's proxies, curl
/// reads its user information where withoutPassword does, and its user name and password hold no
/// control byte once decoded. The scheme in lower case. Error, never showing the password: curl's
/// text for a URL it cannot parse, "unsupported proxy scheme \"SCHEME\"", "the proxy URL holds
/// \"@\" where libcurl reads no user name or password; ...", or "the proxy's user name holds a
/// control byte (%00 to %1F)" (or "password").
Result<std::string> checkProxy(std::string_view proxy);

/// "via proxy PROXY: cause", the proxy's password hidden in both.
std::string proxyFailure(std::string_view proxy, std::string_view cause);

/// no_proxy or NO_PROXY: the hosts reached without a proxy; "" for none.
std::string noProxyList();

/// Whether curl goes to `host` directly by the list of no_proxy: "*" names every host, a name
/// itself and the hosts below it (a leading dot aside), an address itself or, with "/bits", its
/// IPv4 network.
bool isInNoProxyList(std::string_view host, std::string_view list);

/// The proxy URL as an error may show it: the password, up to the last "@", written as "***".
std::string withoutPassword(std::string_view proxy);

/// `text` with every appearance of the proxy URL, and of its password after the user name,
/// replaced by the form withoutPassword gives.
std::string hideProxyPassword(std::string_view text, std::string_view proxy);

}  // namespace configloader::probe
