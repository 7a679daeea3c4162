// What the environment sets for a probe: proxies, the hosts reached without one, trusted roots.
#include "configloader/probe/probe_environment.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "platform/ascii.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace configloader::probe {

using platform::environmentValue;
using platform::equalsIgnoringCase;
namespace {

constexpr std::string_view kHiddenPassword = "***";

/// The first non-empty variable of `names`, or "".
std::string firstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const std::string_view value = environmentValue(name); !value.empty()) {
      return std::string(value);
    }
  }
  return "";
}

std::string_view withoutTrailingDot(std::string_view name) {
  return name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
}

/// A name entry: the host itself or a host below it.
bool nameMatches(std::string_view host, std::string_view entry) {
  entry = withoutTrailingDot(entry);
  if (entry.starts_with('.')) {
    entry.remove_prefix(1);
  }
  if (entry.empty() || entry.size() > host.size()) {
    return false;
  }
  if (entry.size() == host.size()) {
    return equalsIgnoringCase(entry, host);
  }
  const std::size_t tail = host.size() - entry.size();
  return host[tail - 1] == '.' && equalsIgnoringCase(entry, host.substr(tail));
}

/// An IPv4 entry, "a.b.c.d" or "a.b.c.d/bits".
bool ipv4Matches(const in_addr& host, std::string_view entry) {
  const std::size_t slash = entry.find('/');
  const std::string address(entry.substr(0, slash));
  int bits = 32;
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    if (digits.empty() || digits.size() > 2 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    bits = std::stoi(std::string(digits));
  }
  in_addr network{};
  if (bits > 32 || ::inet_pton(AF_INET, address.c_str(), &network) != 1) {
    return false;
  }
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (ntohl(host.s_addr) & mask) == (ntohl(network.s_addr) & mask);
}

/// The user information's password in `proxy`: where it starts and its length; npos when none.
/// The last "@" ends it wherever it stands, so that a password holding "/" or "@" unescaped is
/// hidden whole; hiding too much is the safe side.
std::pair<std::size_t, std::size_t> passwordSpan(std::string_view proxy) {
  const std::size_t schemeEnd = proxy.find("://");
  const std::size_t start = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  const std::size_t at = proxy.rfind('@');
  if (at == std::string_view::npos || at < start) {
    return {std::string_view::npos, 0};
  }
  const std::size_t colon = proxy.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) {
    return {std::string_view::npos, 0};
  }
  return {colon + 1, at - colon - 1};
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) {
    return;
  }
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

/// Fails where SSL_CERT_FILE or an entry of SSL_CERT_DIR names something of
/// another kind. One that is not there is left to curl, which names a missing
/// file, and to OpenSSL, which skips a missing folder.
Result<void> checkEnvironmentRoots(const std::string& file, const std::string& dirs) {
  if (!file.empty()) {
    if (Result<void> kind = refuseOtherKind(file, S_IFREG); !kind) {
      return Error("SSL_CERT_FILE " + kind.error().message());
    }
  }
  // OpenSSL takes SSL_CERT_DIR as a list, and curl passes it on so.
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    if (end > at) {
      if (Result<void> kind = refuseOtherKind(dirs.substr(at, end - at), S_IFDIR); !kind) {
        return Error("SSL_CERT_DIR " + kind.error().message());
      }
    }
    at = end + 1;
  }
  return {};
}

// Debian's libcurl is built with both a bundle (ca-certificates.crt) and the
// hashed folder (/etc/ssl/certs) that update-ca-certificates makes from the
// same roots. Given both, curl parses the whole bundle for every transfer and
// keeps no loaded store for the next one; so curl is given the folder, from
// which OpenSSL reads just the roots a chain needs, and the bundle is read
// only for a chain the folder cannot verify, once a run.
TrustedRoots findSystemRoots() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const std::string file = info != nullptr && info->cainfo != nullptr ? info->cainfo : "";
  const std::string dir = info != nullptr && info->capath != nullptr ? info->capath : "";
  if (dir.empty()) {
    return {file, "", ""};
  }
  return {"", dir, file};
}

}  // namespace

std::string proxyFor(std::string_view scheme) {
  if (scheme == "https") {
    return firstSet({"https_proxy", "HTTPS_PROXY"});
  }
  return firstSet({"http_proxy", "HTTP_PROXY"});
}

std::string noProxyList() {
  return firstSet({"no_proxy", "NO_PROXY"});
}

bool isInNoProxyList(std::string_view host, std::string_view list) {
  if (list == "*") {
    return true;
  }
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  in_addr ipv4{};
  const bool isIpv4 = ::inet_pton(AF_INET, std::string(host).c_str(), &ipv4) == 1;
  if (!isIpv4) {
    host = withoutTrailingDot(host);
  }
  constexpr std::string_view kSeparators = ", \t";
  for (std::size_t at = list.find_first_not_of(kSeparators); at != std::string_view::npos;) {
    const std::size_t end = std::min(list.find_first_of(kSeparators, at), list.size());
    const std::string_view entry = list.substr(at, end - at);
    if (isIpv4 ? ipv4Matches(ipv4, entry) : nameMatches(host, entry)) {
      return true;
    }
    at = list.find_first_not_of(kSeparators, end);
  }
  return false;
}

std::string withoutPassword(std::string_view proxy) {
  std::string shown(proxy);
  if (const auto [start, length] = passwordSpan(proxy); start != std::string_view::npos) {
    shown.replace(start, length, kHiddenPassword);
  }
  return shown;
}

std::string hideProxyPassword(std::string_view text, std::string_view proxy) {
  std::string shown(text);
  const auto [start, length] = passwordSpan(proxy);
  if (start == std::string_view::npos) {
    return shown;
  }
  replaceAll(shown, proxy, withoutPassword(proxy));
  if (length == 0) {
    return shown;
  }
  // The user and password as curl may name them on their own.
  const std::size_t userStart =
      proxy.rfind('/', start) == std::string_view::npos ? 0 : proxy.rfind('/', start) + 1;
  const std::string_view userInfo = proxy.substr(userStart, start + length - userStart);
  const std::string hidden =
      std::string(proxy.substr(userStart, start - userStart)) + std::string(kHiddenPassword);
  replaceAll(shown, userInfo, hidden);
  return shown;
}

Result<TrustedRoots> trustedRoots() {
  const std::string file = firstSet({"SSL_CERT_FILE"});
  const std::string dir = firstSet({"SSL_CERT_DIR"});
  if (file.empty() && dir.empty()) {
    return systemTrustedRoots();
  }
  if (Result<void> kinds = checkEnvironmentRoots(file, dir); !kinds) {
    return std::move(kinds).error();
  }
  return TrustedRoots{file, dir, ""};
}

const TrustedRoots& systemTrustedRoots() {
  static const TrustedRoots roots = findSystemRoots();
  return roots;
}

Result<void> refuseOtherKind(std::string_view path, mode_t type) {
  const Result<struct stat> info = platform::statPath(path);
  if (!info || (info->st_mode & S_IFMT) == type) {
    return {};
  }
  return Error(std::string(path) + ": " + platform::fileKind(info->st_mode) +
               (type == S_IFDIR ? ", not a folder" : ", not a regular file"));
}

}  // namespace configloader::probe
