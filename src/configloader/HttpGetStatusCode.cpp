#include "configloader/HttpGetStatusCode.h"

#include <locale.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>

#include "configloader/curl_handle.h"
#include "platform/fs.h"
#include "platform/hex.h"

namespace configloader {

using platform::getEnv;
using platform::hexDigitValue;
namespace {

constexpr const char* kUserAgent = "tessaral-uploader";
constexpr const char* kAllowedProtocols = "http,https";
// Ten requests in a row at most: nine redirects are followed, a tenth fails.
constexpr int kMaxRequests = 10;
// Our own phase checks run from the progress callback, which curl calls about
// once a second while idle; the connect timeout behind them is a backstop that
// must not fire before they had their chance.
constexpr std::chrono::milliseconds kBackstopSlack{1'500};
// Parsing flags for URLs and Location values: other schemes parse, so that they
// are refused by our own scheme check with one clear text.
constexpr unsigned int kUrlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;

using Clock = std::chrono::steady_clock;

/// What the header callback learned about the final response.
struct ResponseHead {
  long status = 0;
  std::string location;
  bool complete = false;  ///< the blank line ending a final response was seen
};

/// The per-request state the progress callback checks the phase bounds against.
struct PhaseWatch {
  const CurlApi* curl = nullptr;
  CURL* easy = nullptr;
  const ProbeLimits* limits = nullptr;
  const ResponseHead* head = nullptr;
  Clock::time_point start;                    ///< the request began
  std::optional<Clock::time_point> tlsStart;  ///< the TLS handshake began
  std::string cause;                          ///< set when a bound was hit
};

std::string formatBound(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) {
    return std::to_string(bound.count() / 1000) + " s";
  }
  return std::to_string(bound.count()) + " ms";
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

/// "HTTP/1.1 302 Found" -> 302; 0 when the line is no status line.
long parseStatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/")) {
    return 0;
  }
  const auto space = line.find(' ');
  if (space == std::string_view::npos || space + 4 > line.size()) {
    return 0;
  }
  long status = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') {
      return 0;
    }
    status = status * 10 + (c - '0');
  }
  return status;
}

// Records the status and Location of each response and stops the transfer at
// the blank line that ends a final response's headers, so that no body is read.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* head = static_cast<ResponseHead*>(user);
  const std::string_view line(data, size * count);
  if (const long status = parseStatusLine(line); status != 0) {
    *head = ResponseHead{status, "", false};
    return line.size();
  }
  if (trim(line).empty()) {
    if (head->status >= 200) {
      head->complete = true;
      return 0;
    }
    return line.size();  // the end of a 1xx answer; the real one follows
  }
  constexpr std::string_view kLocation = "location:";
  if (head->location.empty() && startsWithIgnoringCase(line, kLocation)) {
    head->location = std::string(trim(line.substr(kLocation.size())));
  }
  return line.size();
}

/// When the running transfer reached a phase, counted from its start; nullopt
/// while it has not.
std::optional<std::chrono::microseconds> phaseMark(const CurlApi& curl, CURL* easy, CURLINFO info) {
  curl_off_t micros = 0;
  if (curl.easyGetinfo(easy, info, &micros) != CURLE_OK || micros <= 0) {
    return std::nullopt;
  }
  return std::chrono::microseconds(micros);
}

// curl creates the TLS context of a connection once the connection below it
// (TCP, and a proxy tunnel if any) is up, so this marks the handshake's start.
// curl's own connect mark is no help here: on a direct connection it stays
// unset until the TLS handshake is done as well.
CURLcode onTlsContext(CURL*, void*, void* user) {
  static_cast<PhaseWatch*>(user)->tlsStart = Clock::now();
  return CURLE_OK;
}

// Enforces the bound of the phase the request is in: looking up and connecting
// (a proxy tunnel included), the TLS handshake, and waiting for the response
// headers. curl has no timeout for the latter two on their own.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* watch = static_cast<PhaseWatch*>(user);
  const ProbeLimits& limits = *watch->limits;
  const auto now = Clock::now();
  if (const auto sent = phaseMark(*watch->curl, watch->easy, CURLINFO_PRETRANSFER_TIME_T)) {
    if (!watch->head->complete && now - (watch->start + *sent) > limits.response) {
      watch->cause = "no response within " + formatBound(limits.response);
    }
  } else if (watch->tlsStart) {
    if (!phaseMark(*watch->curl, watch->easy, CURLINFO_APPCONNECT_TIME_T) &&
        now - *watch->tlsStart > limits.tls) {
      watch->cause = "TLS handshake timed out after " + formatBound(limits.tls);
    }
  } else if (now - watch->start > limits.connect) {
    watch->cause = "connection timed out after " + formatBound(limits.connect);
  }
  return watch->cause.empty() ? 0 : 1;
}

/// The first non-empty variable of `names`, or "".
std::string firstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = getEnv(name);
    if (value != nullptr && *value != '\0') {
      return value;
    }
  }
  return "";
}

/// The proxy for a request with `scheme`, from the environment; "" for none.
/// Chosen here rather than by curl, which ignores HTTP_PROXY in upper case.
std::string proxyFor(std::string_view scheme) {
  if (scheme == "https") {
    return firstSet({"https_proxy", "HTTPS_PROXY"});
  }
  return firstSet({"http_proxy", "HTTP_PROXY"});
}

std::string urlPart(const CurlApi& curl, CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl.urlGet(url, part, &raw, 0) != CURLUE_OK) {
    return "";
  }
  const auto owned = own<CurlString>(curl, raw);
  return raw;
}

/// The URL as a Referer names it: without user info and fragment.
std::string refererOf(const CurlApi& curl, CURLU* url) {
  const auto copy = own<CurlUrl>(curl, curl.urlDup(url));
  if (!copy) {
    return "";
  }
  for (CURLUPart part :
       {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_FRAGMENT}) {
    curl.urlSet(copy.get(), part, nullptr, 0);
  }
  return urlPart(curl, copy.get(), CURLUPART_URL);
}

/// The URL with each percent-escape of a byte outside ASCII in its host
/// replaced by the byte. Such hosts are written escaped, as a URL must hold
/// them, but curl takes a host only as raw UTF-8 (and turns it into its IDNA
/// form itself). Escapes of ASCII bytes stay, for curl to refuse: decoding one
/// could make another host of it, while a byte outside ASCII can never form a
/// dot, a colon or any other delimiter.
std::string decodeNonAsciiHostEscapes(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) {
    return std::string(url);
  }
  const std::size_t authorityStart = schemeEnd + 3;
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
  const std::size_t at = url.substr(0, authorityEnd).rfind('@');
  const std::size_t hostStart =
      at == std::string_view::npos || at < authorityStart ? authorityStart : at + 1;
  std::string decoded(url.substr(0, hostStart));
  for (std::size_t i = hostStart; i < authorityEnd; ++i) {
    if (url[i] == '%' && i + 2 < authorityEnd) {
      const int high = hexDigitValue(url[i + 1]);
      const int low = hexDigitValue(url[i + 2]);
      if (high >= 8 && low >= 0) {
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    decoded += url[i];
  }
  decoded += url.substr(authorityEnd);
  return decoded;
}

/// While alive, this thread reads text as UTF-8. curl turns a host outside
/// ASCII into its IDNA form by the character set of the locale, and a program
/// that never chose a locale has plain ASCII, so such a host would be refused.
/// Only the character classes change, and only for this thread.
class Utf8TextScope {
 public:
  Utf8TextScope() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{})) {
    if (locale_ != locale_t{}) {
      previous_ = ::uselocale(locale_);
    }
  }
  Utf8TextScope(const Utf8TextScope&) = delete;
  Utf8TextScope& operator=(const Utf8TextScope&) = delete;
  ~Utf8TextScope() {
    if (locale_ != locale_t{}) {
      ::uselocale(previous_);
      ::freelocale(locale_);
    }
  }

 private:
  locale_t locale_;
  locale_t previous_ = locale_t{};
};

std::string oneLine(std::string_view text) {
  std::string line;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!line.empty() && line.back() != ' ') {
        line.push_back(' ');
      }
    } else {
      line.push_back(c);
    }
  }
  return std::string(trim(line));
}

Error requestError(std::string_view url, std::string_view cause) {
  return "GET " + std::string(url) + ": " + std::string(cause);
}

/// Trusted roots: the system's, unless SSL_CERT_FILE or SSL_CERT_DIR name others.
void setTrustedRoots(const CurlApi& curl, CURL* easy) {
  const std::string file = firstSet({"SSL_CERT_FILE"});
  const std::string dir = firstSet({"SSL_CERT_DIR"});
  if (file.empty() && dir.empty()) {
    return;
  }
  // An option left unset would add curl's built-in default to the given roots.
  const char* cafile = file.empty() ? nullptr : file.c_str();
  const char* capath = dir.empty() ? nullptr : dir.c_str();
  curl.easySetopt(easy, CURLOPT_CAINFO, cafile);
  curl.easySetopt(easy, CURLOPT_CAPATH, capath);
  curl.easySetopt(easy, CURLOPT_PROXY_CAINFO, cafile);
  curl.easySetopt(easy, CURLOPT_PROXY_CAPATH, capath);
}

/// Everything that is the same for each request of a chain.
void setCommonOptions(const CurlApi& curl, CURL* easy, curl_slist* headers,
                      const ProbeLimits& limits) {
  curl.easySetopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Every request has a connection of its own that is closed when it ends; an
  // HTTP/2 connection would otherwise stay open in the handle's cache.
  curl.easySetopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl.easySetopt(easy, CURLOPT_HTTPGET, 1L);
  curl.easySetopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl.easySetopt(easy, CURLOPT_HTTPHEADER, headers);
  curl.easySetopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easySetopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl.easySetopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  curl.easySetopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl.easySetopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easySetopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  setTrustedRoots(curl, easy);
  const auto backstop = limits.connect + limits.tls + kBackstopSlack;
  curl.easySetopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(backstop.count()));
  curl.easySetopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl.easySetopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl.easySetopt(easy, CURLOPT_SSL_CTX_FUNCTION, onTlsContext);
  curl.easySetopt(easy, CURLOPT_NOPROGRESS, 0L);
}

/// One request of a chain; the head of its final response, or the error.
Result<ResponseHead> performOne(const CurlApi& curl, CURL* easy, CURLU* url,
                                std::string_view shownUrl, const std::string& referer,
                                const ProbeLimits& limits) {
  const std::string scheme = urlPart(curl, url, CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return {{}, requestError(shownUrl, "unsupported protocol scheme \"" + scheme + "\"")};
  }
  const std::string proxy = proxyFor(scheme);
  const std::string noProxy = firstSet({"no_proxy", "NO_PROXY"});
  // Always set: an empty proxy also keeps curl from reading the environment itself.
  curl.easySetopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl.easySetopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
  curl.easySetopt(easy, CURLOPT_CURLU, url);
  curl.easySetopt(easy, CURLOPT_REFERER, referer.empty() ? nullptr : referer.c_str());

  ResponseHead head;
  PhaseWatch watch{&curl, easy, &limits, &head, Clock::now(), std::nullopt, ""};
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  curl.easySetopt(easy, CURLOPT_HEADERDATA, &head);
  curl.easySetopt(easy, CURLOPT_XFERINFODATA, &watch);
  curl.easySetopt(easy, CURLOPT_SSL_CTX_DATA, &watch);
  curl.easySetopt(easy, CURLOPT_ERRORBUFFER, errorBuffer.data());
  const CURLcode code = curl.easyPerform(easy);
  curl.easySetopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  // Our header callback ends every transfer at the end of the final headers.
  if (head.complete) {
    return {head, ""};
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && !watch.cause.empty()) {
    return {{}, requestError(shownUrl, watch.cause)};
  }
  const std::string cause =
      errorBuffer[0] != '\0' ? oneLine(errorBuffer.data()) : std::string(curl.easyStrerror(code));
  return {{}, requestError(shownUrl, code == CURLE_OK ? "no response" : cause)};
}

bool isFollowedRedirect(const ResponseHead& head) {
  constexpr std::array<long, 5> kRedirects = {301, 302, 303, 307, 308};
  return !head.location.empty() &&
         std::find(kRedirects.begin(), kRedirects.end(), head.status) != kRedirects.end();
}

}  // namespace

Result<int> HttpGetStatusCode(std::string_view url) {
  return httpGetStatusCode(url, {});
}

Result<int> httpGetStatusCode(std::string_view url, const ProbeLimits& limits) {
  const auto loaded = curlApi();
  if (!loaded.error.empty()) {
    return {0, requestError(url, loaded.error)};
  }
  const CurlApi& curl = *loaded.value;
  const std::string text = decodeNonAsciiHostEscapes(url);
  auto current = own<CurlUrl>(curl, curl.url());
  if (!current) {
    return {0, requestError(url, "out of memory")};
  }
  if (const CURLUcode parsed = curl.urlSet(current.get(), CURLUPART_URL, text.c_str(), kUrlFlags);
      parsed != CURLUE_OK) {
    return {0, curl.urlStrerror(parsed)};
  }
  CURL* const easy = resetProbeHandle(curl);
  // An empty "Accept:" removes curl's default header; the user agent is our only one.
  const auto headers = own<CurlSlist>(curl, curl.slistAppend(nullptr, "Accept:"));
  if (easy == nullptr || !headers) {
    return {0, requestError(url, "the HTTP client could not be initialised")};
  }
  setCommonOptions(curl, easy, headers.get(), limits);

  const Utf8TextScope utf8Text;
  std::string shownUrl(url);
  std::string referer;
  for (int request = 1;; ++request) {
    const auto answer = performOne(curl, easy, current.get(), shownUrl, referer, limits);
    if (!answer.error.empty()) {
      return {0, answer.error};
    }
    const ResponseHead& head = answer.value;
    if (!isFollowedRedirect(head)) {
      return {static_cast<int>(head.status), ""};
    }
    if (request == kMaxRequests) {
      return {0, requestError(head.location, "stopped after 10 redirects")};
    }
    auto next = own<CurlUrl>(curl, curl.urlDup(current.get()));
    if (!next) {
      return {0, requestError(head.location, "out of memory")};
    }
    if (const CURLUcode parsed = curl.urlSet(
            next.get(), CURLUPART_URL, decodeNonAsciiHostEscapes(head.location).c_str(), kUrlFlags);
        parsed != CURLUE_OK) {
      return {0, requestError(head.location, curl.urlStrerror(parsed))};
    }
    const bool downgrade = urlPart(curl, current.get(), CURLUPART_SCHEME) == "https" &&
                           urlPart(curl, next.get(), CURLUPART_SCHEME) == "http";
    referer = downgrade ? "" : refererOf(curl, current.get());
    current = std::move(next);
    shownUrl = urlPart(curl, current.get(), CURLUPART_URL);
  }
}

}  // namespace configloader
