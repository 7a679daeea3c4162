// The proxy a probe goes through: chosen from the environment, checked as libcurl reads it, and
// its password hidden in errors.
#include "configloader/probe/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <tuple>
#include <vector>

#include "configloader/probe/curl_handle.h"
#include "configloader/probe/request_url.h"
#include "platform/ascii.h"
#include "platform/env.h"

namespace configloader::probe {

namespace {

constexpr char kHiddenPassword[] = "***";
// How libcurl parses a proxy URL: any scheme, one guessed from the host where none is given.
constexpr unsigned int kProxyUrlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME;
constexpr const char* kAmbiguousUserInfo =
    "the proxy URL holds \"@\" where libcurl reads no user name or password; write \"@\", "
    "\"/\", \"?\" and \"#\" in them as %40, %2F, %3F and %23";
// The schemes of libcurl's proxies.
constexpr std::string_view kProxySchemes[] = {"http",    "https",  "socks",  "socks4",
                                              "socks4a", "socks5", "socks5h"};

/// The first non-empty variable of `names`, or "".
std::string firstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const std::string_view value = platform::environmentValue(name); !value.empty()) {
      return std::string(value);
    }
  }
  return "";
}

/// The fields of `text` between any of `separators`, empty ones left out.
std::vector<std::string_view> fieldsOf(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> fields;
  for (std::size_t at = text.find_first_not_of(separators); at != std::string_view::npos;) {
    const std::size_t end = std::min(text.find_first_of(separators, at), text.size());
    fields.push_back(text.substr(at, end - at));
    at = text.find_first_not_of(separators, end);
  }
  return fields;
}

std::string_view withoutTrailingDot(std::string_view name) {
  return name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
}

/// A name entry: the host itself or a host below it.
bool nameMatches(std::string_view host, std::string_view entry) {
  entry = withoutTrailingDot(entry);
  entry.remove_prefix(entry.starts_with('.') ? 1 : 0);
  if (entry.empty() || entry.size() > host.size()) {
    return false;
  }
  const std::size_t tail = host.size() - entry.size();
  return (tail == 0 || host[tail - 1] == '.') &&
         platform::equalsIgnoringCase(entry, host.substr(tail));
}

/// An IPv4 entry, "a.b.c.d" or "a.b.c.d/bits".
bool ipv4Matches(const in_addr& host, std::string_view entry) {
  const std::size_t slash = entry.find('/');
  unsigned int bits = 32;
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    const char* end = digits.data() + digits.size();
    const auto [parsed, failure] = std::from_chars(digits.data(), end, bits);
    if (digits.size() > 2 || failure != std::errc() || parsed != end) {
      return false;
    }
  }
  in_addr network{};
  if (bits > 32 ||
      ::inet_pton(AF_INET, std::string(entry.substr(0, slash)).c_str(), &network) != 1) {
    return false;
  }
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return ((ntohl(host.s_addr) ^ ntohl(network.s_addr)) & mask) == 0;
}

/// Whether `name` is a scheme: a letter, then letters, digits, "+", "-" and ".".
bool isSchemeName(std::string_view name) {
  return !name.empty() && std::isalpha(static_cast<unsigned char>(name.front())) &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
         });
}

/// Where a proxy URL's user information lies as its text reads.
struct UserInfo {
  std::size_t start;     ///< its first byte
  std::size_t password;  ///< its password's first byte, after its first ":"; npos for none
  std::size_t end;       ///< the last "@"
};

/// The user information of `proxy`, nullopt for none: from after "SCHEME://" to the last "@", so
/// that a password holding "/" or "@" unescaped is hidden whole (hiding too much is the safe side).
std::optional<UserInfo> userInfoOf(std::string_view proxy) {
  const std::size_t scheme = proxy.find("://");
  const std::size_t start =
      scheme != std::string_view::npos && isSchemeName(proxy.substr(0, scheme)) ? scheme + 3 : 0;
  const std::size_t end = proxy.rfind('@');
  if (end == std::string_view::npos || end < start) {
    return std::nullopt;
  }
  const std::size_t colon = proxy.substr(0, end).find(':', start);
  return UserInfo{start, colon == std::string_view::npos ? colon : colon + 1, end};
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

}  // namespace

std::string proxyFor(std::string_view scheme) {
  const bool https = scheme == "https";
  return firstSet({https ? "https_proxy" : "http_proxy", https ? "HTTPS_PROXY" : "HTTP_PROXY",
                   "all_proxy", "ALL_PROXY"});
}

Result<std::string> checkProxy(std::string_view proxy) {
  const CurlUrl url(curl_url());
  if (!url) {
    return Error::outOfMemory();
  }
  const CURLUcode parsed =
      curl_url_set(url.get(), CURLUPART_URL, std::string(proxy).c_str(), kProxyUrlFlags);
  if (parsed != CURLUE_OK) {
    return Error(curl_url_strerror(parsed));
  }
  // Asked first: errors hide the password up to the last "@", and where curl reads the user
  // information otherwise, the host it contacts (and its scheme) is a piece of the password.
  if (const std::optional<UserInfo> info = userInfoOf(proxy)) {
    const std::string user = urlPart(url.get(), CURLUPART_USER).text;
    const UrlPart password = urlPart(url.get(), CURLUPART_PASSWORD);
    const std::string curls = password.code == CURLUE_OK ? user + ":" + password.text : user;
    const std::string_view text = proxy.substr(info->start, info->end - info->start);
    if (text != curls && text != curls + ":") {
      return Error(kAmbiguousUserInfo);
    }
  }
  const UrlPart schemePart = urlPart(url.get(), CURLUPART_SCHEME);
  if (schemePart.code != CURLUE_OK) {
    return Error(curl_url_strerror(schemePart.code));
  }
  std::string scheme = schemePart.text;
  for (char& c : scheme) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (std::ranges::find(kProxySchemes, scheme) == std::end(kProxySchemes)) {
    return Error("unsupported proxy scheme \"" + scheme + "\"");
  }
  // libcurl goes on without a proxy whose user name or password decodes to a control byte.
  for (const auto& [part, name, missing] :
       {std::tuple{CURLUPART_USER, "user name", CURLUE_NO_USER},
        std::tuple{CURLUPART_PASSWORD, "password", CURLUE_NO_PASSWORD}}) {
    const CURLUcode got = urlPart(url.get(), part, CURLU_URLDECODE).code;
    if (got == CURLUE_URLDECODE) {
      return Error(std::string("the proxy's ") + name + " holds a control byte (%00 to %1F)");
    }
    if (got != CURLUE_OK && got != missing) {
      return Error(curl_url_strerror(got));
    }
  }
  return scheme;
}

std::string proxyFailure(std::string_view proxy, std::string_view cause) {
  return "via proxy " + withoutPassword(proxy) + ": " + hideProxyPassword(cause, proxy);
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
  return std::ranges::any_of(fieldsOf(list, ", \t"), [&](std::string_view entry) {
    return isIpv4 ? ipv4Matches(ipv4, entry) : nameMatches(host, entry);
  });
}

std::string withoutPassword(std::string_view proxy) {
  std::string shown(proxy);
  if (const std::optional<UserInfo> info = userInfoOf(proxy);
      info && info->password != std::string_view::npos) {
    shown.replace(info->password, info->end - info->password, kHiddenPassword);
  }
  return shown;
}

std::string hideProxyPassword(std::string_view text, std::string_view proxy) {
  std::string shown(text);
  const std::optional<UserInfo> info = userInfoOf(proxy);
  if (!info || info->password == std::string_view::npos) {
    return shown;
  }
  replaceAll(shown, proxy, withoutPassword(proxy));
  // The user and a non-empty password as curl may name them on their own.
  if (info->password < info->end) {
    const std::string user(proxy.substr(info->start, info->password - info->start));
    replaceAll(shown, proxy.substr(info->start, info->end - info->start), user + kHiddenPassword);
  }
  return shown;
}

}  // namespace configloader::probe
