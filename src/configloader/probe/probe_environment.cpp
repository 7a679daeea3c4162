// What the environment sets for a probe: proxies, the hosts reached without one, trusted roots.
#include "configloader/probe/probe_environment.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <tuple>
#include <utility>
#include <vector>

#include "configloader/probe/curl_handle.h"
#include "configloader/probe/request_url.h"
#include "platform/ascii.h"
#include "platform/c_handle.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/store/owner_rule.h"

namespace configloader::probe {

using platform::environmentValue;
using platform::equalsIgnoringCase;
namespace {

constexpr std::string_view kHiddenPassword = "***";
// How libcurl parses a proxy URL: any scheme, and one guessed where none is
// given ("http", or "ftp" for a host "ftp.*" and the like).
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
    if (const std::string_view value = environmentValue(name); !value.empty()) {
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
  if (bits > 32 || ::inet_pton(AF_INET, address.c_str(), &network) != 1) {
    return false;
  }
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (ntohl(host.s_addr) & mask) == (ntohl(network.s_addr) & mask);
}

/// Whether `name` is a scheme: a letter, then letters, digits, "+", "-" and "."; so that a
/// "://" inside a password is not taken for the scheme's end.
bool isSchemeName(std::string_view name) {
  return !name.empty() && std::isalpha(static_cast<unsigned char>(name.front())) &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
         });
}

/// The user information of `proxy` as its text reads: where it starts and where the last "@"
/// ends it, wherever that stands; npos when there is none.
std::pair<std::size_t, std::size_t> userInfoSpan(std::string_view proxy) {
  const std::size_t start =
      isSchemeName(proxy.substr(0, proxy.find("://"))) ? proxy.find("://") + 3 : 0;
  const std::size_t at = proxy.rfind('@');
  if (at == std::string_view::npos || at < start) {
    return {std::string_view::npos, 0};
  }
  return {start, at};
}

/// The user information's password in `proxy`: where it starts and its length; npos when none.
/// The last "@" ends it, so that a password holding "/" or "@" unescaped is hidden whole;
/// hiding too much is the safe side.
std::pair<std::size_t, std::size_t> passwordSpan(std::string_view proxy) {
  const auto [start, at] = userInfoSpan(proxy);
  if (start == std::string_view::npos) {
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

/// Whether OpenSSL's lookup in a hashed folder opens an entry of this name: a
/// subject hash in eight lower-case hex digits, ".", "r" for a revocation
/// list, and a number.
bool isHashedName(std::string_view name) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const auto isHexDigit = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); };
  if (name.size() < 10 || name[8] != '.' ||
      !std::all_of(name.begin(), name.begin() + 8, isHexDigit)) {
    return false;
  }
  const std::string_view number = name.substr(name[9] == 'r' ? 10 : 9);
  return !number.empty() && std::all_of(number.begin(), number.end(), isDigit);
}

/// Fails where `dir` holds an entry that OpenSSL would open which is not a
/// regular file, links followed: OpenSSL reads it to its end, so a FIFO would
/// wait for a writer and a device might never end.
Result<void> checkRootsFolderEntries(const std::string& dir) {
  const platform::CHandle<DIR, &::closedir> listing(::opendir(dir.c_str()));
  if (!listing) {
    return {};
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    if (!isHashedName(entry->d_name)) {
      continue;
    }
    if (Result<void> kind =
            refuseOtherKind(platform::joinPath(dir, entry->d_name), S_IFREG, "SSL_CERT_DIR");
        !kind) {
      return kind;
    }
  }
  return {};
}

/// Fails where SSL_CERT_FILE, a folder of SSL_CERT_DIR or a root in one names
/// something of another kind; one that is not there is left to curl and OpenSSL.
Result<void> checkEnvironmentRoots(const std::string& file, const std::string& dirs) {
  if (Result<void> kind = refuseOtherKind(file, S_IFREG, "SSL_CERT_FILE"); !kind) {
    return kind;
  }
  // OpenSSL takes SSL_CERT_DIR as a list, and curl passes it on so.
  for (const std::string_view dir : fieldsOf(dirs, ":")) {
    if (Result<void> kind = refuseOtherKind(dir, S_IFDIR, "SSL_CERT_DIR"); !kind) {
      return kind;
    }
    if (Result<void> entries = checkRootsFolderEntries(std::string(dir)); !entries) {
      return entries;
    }
  }
  return {};
}

/// Checks the key log at `path`, which curl appends to, as the store checks
/// its file (OwnerRule): every folder and link on the way to it, then its own
/// links one by one, and where it is not there yet, the folder it would be
/// made in. A path that cannot be looked up passes: curl's open of it fails
/// too, and then curl writes nothing.
Result<void> checkKeyLogOwners(const std::string& path) {
  platform::store::OwnerRule rule = platform::store::OwnerRule::forThisProcess();
  Result<platform::store::WrittenFile> file = platform::store::checkWayToFile(path, rule);
  if (!file) {
    // The rule's refusals are of its own wording, with no errno.
    return file.error().errnum() == 0 ? Result<void>(std::move(file).error()) : Result<void>();
  }
  if (file->status) {
    return rule.checkFile(file->path, *file->status);
  }
  const std::string folder = platform::folderOf(file->path);
  const Result<struct stat> folderStatus = platform::statPath(folder);
  return folderStatus ? rule.checkFolder(folder, *folderStatus, true) : Result<void>();
}

}  // namespace

std::string proxyFor(std::string_view scheme) {
  if (scheme == "https") {
    return firstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  }
  return firstSet({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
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
  const UrlPart schemePart = urlPart(url.get(), CURLUPART_SCHEME);
  if (schemePart.code != CURLUE_OK) {
    return Error(curl_url_strerror(schemePart.code));
  }
  std::string scheme = schemePart.text;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  if (std::find(std::begin(kProxySchemes), std::end(kProxySchemes), scheme) ==
      std::end(kProxySchemes)) {
    return Error("unsupported proxy scheme \"" + scheme + "\"");
  }
  // Errors hide the password as the text reads it, up to the last "@". Where
  // curl reads the user information otherwise, it would use another host than
  // the one an error names, and name a piece of the password as the host.
  if (const auto [start, at] = userInfoSpan(proxy); start != std::string_view::npos) {
    const std::string user = urlPart(url.get(), CURLUPART_USER).text;
    const UrlPart password = urlPart(url.get(), CURLUPART_PASSWORD);
    const std::string curls = password.code == CURLUE_OK ? user + ":" + password.text : user;
    const std::string_view text = proxy.substr(start, at - start);
    if (text != curls && text != curls + ":") {
      return Error(kAmbiguousUserInfo);
    }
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
  // The user and password as curl may name them on their own. The user starts
  // where the user information does: a "/" inside the password is no start.
  const std::size_t userStart = userInfoSpan(proxy).first;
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

Result<void> checkLibraryFiles() {
  if (Result<void> kind = refuseOtherKind(firstSet({"OPENSSL_CONF"}), S_IFREG, "OPENSSL_CONF");
      !kind) {
    return kind;
  }
  const std::string keyLog = firstSet({"SSLKEYLOGFILE"});
  if (Result<void> kind = refuseOtherKind(keyLog, S_IFREG, "SSLKEYLOGFILE");
      !kind || keyLog.empty()) {
    return kind;
  }
  if (Result<void> owners = checkKeyLogOwners(keyLog); !owners) {
    return owners.error().prefixed("SSLKEYLOGFILE ");
  }
  return {};
}

// Where libcurl names a folder and a bundle of the same roots, curl is given
// the folder alone, which is read one root at a time, and the bundle, which
// curl given both would parse whole for every transfer, backs it (SystemRoots).
const TrustedRoots& systemTrustedRoots() {
  static const TrustedRoots roots = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::string file = info != nullptr && info->cainfo != nullptr ? info->cainfo : "";
    std::string dir = info != nullptr && info->capath != nullptr ? info->capath : "";
    return dir.empty() ? TrustedRoots{file, "", ""} : TrustedRoots{"", dir, file};
  }();
  return roots;
}

Result<void> refuseOtherKind(std::string_view path, mode_t type, std::string_view name) {
  const Result<struct stat> info = platform::statPath(path);
  if (!info || (info->st_mode & S_IFMT) == type) {
    return {};
  }
  return Error(std::string(name) + (name.empty() ? "" : " ") + std::string(path) + ": " +
               platform::fileKind(info->st_mode) +
               (type == S_IFDIR ? ", not a folder" : ", not a regular file"));
}

}  // namespace configloader::probe
