// What the environment sets for a probe: proxies, the hosts reached without one, trusted roots.
#pragma once

#include <string>
#include <string_view>

namespace configloader::probe {

/// The proxy for a request with `scheme`, from the environment: https_proxy or
/// HTTPS_PROXY for https, http_proxy or HTTP_PROXY otherwise; "" for none.
/// Chosen here rather than by curl, which ignores HTTP_PROXY in upper case.
std::string proxyFor(std::string_view scheme);

/// no_proxy or NO_PROXY: the hosts reached without a proxy; "" for none.
std::string noProxyList();

/// Whether curl goes to `host` directly by the list of no_proxy: "*" names
/// every host, a name names itself and the hosts below it (a leading dot
/// aside), an address names itself or, with "/bits", its IPv4 network.
bool isInNoProxyList(std::string_view host, std::string_view list);

/// The proxy URL as an error may show it: the password of its user
/// information written as "***".
std::string withoutPassword(std::string_view proxy);

/// `text` with every appearance of the proxy URL, and of its password after
/// the user name, replaced by the form withoutPassword gives.
std::string hideProxyPassword(std::string_view text, std::string_view proxy);

/// Where the probe's trusted roots come from: a file of roots, a folder of
/// them in OpenSSL's hashed layout, or both; "" for none of the kind.
struct TrustedRoots {
  std::string file;
  std::string dir;
};

/// SSL_CERT_FILE and SSL_CERT_DIR when either is set: those alone are
/// trusted. Otherwise the system's store as libcurl was built to find it:
/// its hashed folder alone where that holds hashed roots (OpenSSL then reads
/// only the roots a chain needs), else its file (which curl keeps loaded
/// from one probe to the next). The system's store is looked up once a run.
TrustedRoots trustedRoots();

}  // namespace configloader::probe
