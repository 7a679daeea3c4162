// The status probe: one GET and its redirects, reporting the final status code.
#include "configloader/HttpGetStatusCode.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "configloader/probe/curl_handle.h"
#include "configloader/probe/probe_environment.h"
#include "configloader/probe/request_url.h"
#include "configloader/probe/response_head.h"
#include "configloader/probe/system_roots.h"
#include "platform/ascii.h"
#include "platform/fd.h"
#include "platform/out_of_memory.h"
#include "platform/quote.h"

namespace configloader {

using probe::addHeadLine;
using probe::checkProxy;
using probe::CurlSlist;
using probe::CurlUrl;
using probe::hideProxyPassword;
using probe::isInNoProxyList;
using probe::noProxyList;
using probe::parseUrlInto;
using probe::probeHandle;
using probe::probeSystemRoots;
using probe::proxyFailure;
using probe::proxyFor;
using probe::ResponseHead;
using probe::shownLocation;
using probe::SystemRoots;
using probe::TrustedRoots;
using probe::trustedRoots;
using probe::urlPart;

namespace {

constexpr const char* kUserAgent = "tessaral-uploader";
constexpr const char* kAllowedProtocols = "http,https";
// Ten requests in a row at most: nine redirects are followed, a tenth fails.
constexpr int kMaxRequests = 10;
// Our own phase checks run from the progress callback, which curl calls about
// once a second while idle; the connect timeout behind them is a backstop that
// must not fire before they had their chance.
constexpr std::chrono::milliseconds kBackstopSlack{1'500};
// nghttp2's text for a callback of curl's that failed. In curl's HTTP/2 code,
// before a header reached us, that is the buffer of the headers running full
// (or out of memory).
constexpr std::string_view kHttp2CallbackFailure = "The user callback function failed";
// Newer nghttp2 refuses such headers itself, by the many CONTINUATION frames
// they come in, whether or not the status line reached us.
constexpr std::string_view kHttp2TooManyContinuations =
    "Too many CONTINUATION frames following a HEADER frame";

using Clock = std::chrono::steady_clock;

// The whole bound holds the worst first request that keeps each of its own
// bounds, so that it never cuts short an answer those allow, with room for
// the redirects that usually follow within a second each.
static_assert(ProbeLimits{}.whole >= ProbeLimits{}.connect + ProbeLimits{}.tls +
                                         ProbeLimits{}.response + std::chrono::seconds(20));

/// The whole probe: when it must end, and how far it got.
struct Probe {
  const ProbeLimits* limits = nullptr;
  Clock::time_point deadline;
  int redirects = 0;  ///< followed so far
};

/// One request of a chain, as its callbacks see and report it.
struct Transfer {
  CURL* easy = nullptr;
  const Probe* probe = nullptr;
  ResponseHead head;
  Clock::time_point start;                    ///< the request began
  bool httpsProxy = false;                    ///< it goes through an HTTPS proxy
  int tlsContexts = 0;                        ///< the TLS contexts made for it so far
  std::optional<Clock::time_point> tlsStart;  ///< the server's TLS handshake began
  std::string cause;                          ///< set when a bound was hit
  SystemRoots* systemRoots = nullptr;         ///< the bundle behind the folder, if trusted
  int socketErrno = 0;                        ///< why a socket could not be made; 0 if none
  int verifyErrno = 0;       ///< EMFILE or ENFILE when a chain failed at the file limit; else 0
  bool outOfMemory = false;  ///< a callback could not allocate
};

/// "GET URL: cause" for a cause that is already safe for the terminal; the
/// URL, typed or as shownLocation gives it, is escaped by Error.
Error probeErrorWithSafeCause(std::string_view url, std::string_view cause) {
  return Error("GET", url, cause);
}

/// "GET URL: cause", made safe for the terminal: the URL and most causes come
/// from outside (the user, a server, curl quoting either).
Error probeError(std::string_view url, std::string_view cause) {
  return probeErrorWithSafeCause(url, platform::escapeBytes(cause));
}

std::string formatBound(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) {
    return std::to_string(bound.count() / 1000) + " s";
  }
  return std::to_string(bound.count()) + " ms";
}

/// "whole probe timed out after T (N redirects followed)".
std::string wholeBoundCause(const Probe& probe) {
  std::string cause = "whole probe timed out after " + formatBound(probe.limits->whole);
  if (probe.redirects > 0) {
    cause += " (" + std::to_string(probe.redirects) +
             (probe.redirects == 1 ? " redirect followed)" : " redirects followed)");
  }
  return cause;
}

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
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  return line;
}

// Records the status and Location of each response and stops the transfer at
// the blank line that ends a final response's headers, so that no body is read.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    transfer->head = addHeadLine(std::move(transfer->head), std::string_view(data, size * count));
  } catch (...) {
    transfer->outOfMemory = true;
    return 0;
  }
  return transfer->head.complete ? 0 : size * count;
}

/// When the running transfer reached a phase, counted from its start; nullopt
/// while it has not.
std::optional<std::chrono::microseconds> phaseMark(CURL* easy, CURLINFO info) {
  curl_off_t micros = 0;
  if (curl_easy_getinfo(easy, info, &micros) != CURLE_OK || micros <= 0) {
    return std::nullopt;
  }
  return std::chrono::microseconds(micros);
}

// Verifies a server's chain, with the system's bundle behind its folder where
// the system's roots are trusted, and notes a chain that found no issuer while
// no further file could be opened: OpenSSL could then not open the issuer's
// file, and some versions report only the missing issuer.
int onVerifyChain(X509_STORE_CTX* chain, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const int verdict = transfer->systemRoots != nullptr ? transfer->systemRoots->verify(chain)
                                                       : X509_verify_cert(chain);
  const int error = X509_STORE_CTX_get_error(chain);
  if (verdict != 1 && (error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                       error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT)) {
    transfer->verifyErrno = platform::fileLimitReached();
  }
  return verdict;
}

// curl creates the TLS context of a connection once the connection below it
// (TCP, and a proxy tunnel if any) is up, so this marks the handshake's start.
// curl's own connect mark is no help here: on a direct connection it stays
// unset until the TLS handshake is done as well. Through an HTTPS proxy the
// first context is the proxy's: its handshake and the tunnel after it are
// still connecting. The context is also where the system's bundle comes in
// behind the folder.
CURLcode onTlsContext(CURL*, void* context, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  if (++transfer->tlsContexts > (transfer->httpsProxy ? 1 : 0)) {
    transfer->tlsStart = Clock::now();
  }
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(context), onVerifyChain, transfer);
  return CURLE_OK;
}

// Makes each socket as curl would, keeping why one could not be made: curl's
// text for that ("Couldn't connect to server") does not say.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) noexcept {
  const int fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd < 0) {
    static_cast<Transfer*>(user)->socketErrno = errno;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

/// The bound the transfer has run into, or "".
std::string exceededBound(const Transfer& transfer) {
  const ProbeLimits& limits = *transfer.probe->limits;
  const auto now = Clock::now();
  if (now >= transfer.probe->deadline) {
    return wholeBoundCause(*transfer.probe);
  }
  if (const auto sent = phaseMark(transfer.easy, CURLINFO_PRETRANSFER_TIME_T)) {
    if (!transfer.head.complete && now - (transfer.start + *sent) > limits.response) {
      return "no response within " + formatBound(limits.response);
    }
  } else if (transfer.tlsStart) {
    if (!phaseMark(transfer.easy, CURLINFO_APPCONNECT_TIME_T) &&
        now - *transfer.tlsStart > limits.tls) {
      return "TLS handshake timed out after " + formatBound(limits.tls);
    }
  } else if (now - transfer.start > limits.connect) {
    return "connection timed out after " + formatBound(limits.connect);
  }
  return "";
}

// Enforces the bound of the phase the request is in: looking up and connecting
// (a proxy tunnel included), the TLS handshake, and waiting for the response
// headers. curl has no timeout for the latter two on their own.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    transfer->cause = exceededBound(*transfer);
  } catch (...) {
    transfer->outOfMemory = true;
    return 1;
  }
  return transfer->cause.empty() ? 0 : 1;
}

/// Sets one option; the error reads "cannot set NAME: cause". An option curl
/// refuses would change what the probe does, so it ends the probe.
template <typename Value>
Result<void> setOption(CURL* easy, CURLoption option, const char* name, Value value) {
  if (const CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK) {
    return Error(std::string("cannot set ") + name + ": " + curl_easy_strerror(code));
  }
  return {};
}

Result<void> firstError(std::initializer_list<Result<void>> results) {
  for (const Result<void>& result : results) {
    if (!result) {
      return result;
    }
  }
  return {};
}

/// The roots for the server and for an HTTPS proxy alike. Every option is
/// set, as one left unset would add curl's built-in default.
Result<void> setTrustedRoots(CURL* easy, const TrustedRoots& roots) {
  const char* file = roots.file.empty() ? nullptr : roots.file.c_str();
  const char* dir = roots.dir.empty() ? nullptr : roots.dir.c_str();
  return firstError({
      setOption(easy, CURLOPT_CAINFO, "CURLOPT_CAINFO", file),
      setOption(easy, CURLOPT_CAPATH, "CURLOPT_CAPATH", dir),
      setOption(easy, CURLOPT_PROXY_CAINFO, "CURLOPT_PROXY_CAINFO", file),
      setOption(easy, CURLOPT_PROXY_CAPATH, "CURLOPT_PROXY_CAPATH", dir),
  });
}

/// Everything that is the same for each request of a chain.
Result<void> setCommonOptions(CURL* easy, curl_slist* headers, const ProbeLimits& limits,
                              const TrustedRoots& roots) {
  const auto backstop = limits.connect + limits.tls + kBackstopSlack;
  return firstError({
      setOption(easy, CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L),
      // Every request has a connection of its own that is closed when it ends;
      // an HTTP/2 connection would otherwise stay open in the handle's cache.
      setOption(easy, CURLOPT_FORBID_REUSE, "CURLOPT_FORBID_REUSE", 1L),
      setOption(easy, CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L),
      setOption(easy, CURLOPT_USERAGENT, "CURLOPT_USERAGENT", kUserAgent),
      setOption(easy, CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers),
      setOption(easy, CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 0L),
      setOption(easy, CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", kAllowedProtocols),
      setOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR",
                kAllowedProtocols),
      setOption(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, "CURLOPT_SUPPRESS_CONNECT_HEADERS", 1L),
      setOption(easy, CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L),
      setOption(easy, CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L),
      setOption(easy, CURLOPT_PROXY_SSL_VERIFYPEER, "CURLOPT_PROXY_SSL_VERIFYPEER", 1L),
      setOption(easy, CURLOPT_PROXY_SSL_VERIFYHOST, "CURLOPT_PROXY_SSL_VERIFYHOST", 2L),
      setTrustedRoots(easy, roots),
      setOption(easy, CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS",
                static_cast<long>(backstop.count())),
      // A name lookup still running when the transfer is given up is left to
      // finish on its own, so that the connect bound holds for it too.
      setOption(easy, CURLOPT_QUICK_EXIT, "CURLOPT_QUICK_EXIT", 1L),
      setOption(easy, CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", onHeaderLine),
      setOption(easy, CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", onProgress),
      setOption(easy, CURLOPT_SSL_CTX_FUNCTION, "CURLOPT_SSL_CTX_FUNCTION", onTlsContext),
      setOption(easy, CURLOPT_OPENSOCKETFUNCTION, "CURLOPT_OPENSOCKETFUNCTION", onOpenSocket),
      setOption(easy, CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L),
  });
}

/// The URL as a Referer names it: without user info and fragment.
std::string refererOf(CURLU* url) {
  const CurlUrl copy(curl_url_dup(url));
  if (!copy) {
    return "";
  }
  for (CURLUPart part :
       {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_FRAGMENT}) {
    curl_url_set(copy.get(), part, nullptr, 0);
  }
  return urlPart(copy.get(), CURLUPART_URL);
}

/// Whether a failed transfer failed at the proxy: one was used, and the
/// connection to it, or the tunnel through it, never came up.
bool failedAtProxy(CURL* easy, CURLcode code, CURLU* url, const std::string& proxy,
                   const std::string& noProxy) {
  if (proxy.empty() || isInNoProxyList(urlPart(url, CURLUPART_HOST), noProxy)) {
    return false;
  }
  if (code == CURLE_COULDNT_RESOLVE_PROXY) {
    return true;
  }
  if (urlPart(url, CURLUPART_SCHEME) == "https") {
    long tunnel = 0;
    return curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel) != CURLE_OK ||
           tunnel / 100 != 2;
  }
  return !phaseMark(easy, CURLINFO_CONNECT_TIME_T);
}

/// `cause` naming the limit on open files where `errnum` says it was hit:
/// curl's texts ("Couldn't connect to server", "error setting certificate
/// file: PATH") do not, and OpenSSL's only at times.
std::string withFileLimit(std::string cause, int errnum) {
  if (errnum != EMFILE && errnum != ENFILE) {
    return cause;
  }
  const std::string_view limit =
      errnum == EMFILE ? "too many open files" : "too many open files in system";
  const bool named = cause.size() >= limit.size() &&
                     platform::equalsIgnoringCase(
                         std::string_view(cause).substr(cause.size() - limit.size()), limit);
  if (!named) {
    cause += ": " + std::string(limit);
  }
  return cause;
}

/// The cause of a transfer that ended without a complete head; `errnum` is
/// the errno the transfer left.
std::string failureCause(const Transfer& transfer, CURLcode code, const char* errorBuffer,
                         int errnum) {
  if (transfer.outOfMemory) {
    return "out of memory";
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && !transfer.cause.empty()) {
    return transfer.cause;
  }
  // curl's own timer of what is left of the whole bound.
  if (code == CURLE_OPERATION_TIMEDOUT && Clock::now() >= transfer.probe->deadline) {
    return wholeBoundCause(*transfer.probe);
  }
  if (code == CURLE_OK) {
    return "no response";
  }
  const std::string cause = *errorBuffer != '\0' ? oneLine(errorBuffer) : curl_easy_strerror(code);
  const bool callbackFailed =
      transfer.head.status == 0 && cause.find(kHttp2CallbackFailure) != std::string::npos;
  if (callbackFailed || cause.find(kHttp2TooManyContinuations) != std::string::npos) {
    return "HTTP/2 response headers too large";
  }
  const int limit = transfer.socketErrno != 0   ? transfer.socketErrno
                    : transfer.verifyErrno != 0 ? transfer.verifyErrno
                                                : errnum;
  return withFileLimit(cause, limit);
}

/// The proxy for a request to `url` with `scheme`, "" to go direct, or the
/// error that refuses the proxy the environment names. Sets `httpsProxy`.
Result<std::string> proxyOf(CURLU* url, const std::string& scheme, const std::string& noProxy,
                            bool& httpsProxy) {
  std::string proxy = proxyFor(scheme);
  // A host of no_proxy goes direct by our reading of the list as well, so that
  // a proxy we would refuse never reaches curl, whatever curl reads in it.
  if (proxy.empty() || isInNoProxyList(urlPart(url, CURLUPART_HOST), noProxy)) {
    return std::string();
  }
  const Result<std::string> checked = checkProxy(proxy);
  if (!checked) {
    return Error(proxyFailure(proxy, checked.error().message()));
  }
  httpsProxy = *checked == "https";
  return proxy;
}

/// One request of a chain; the head of its final response, or the error.
Result<ResponseHead> performOne(CURL* easy, CURLU* url, std::string_view shownUrl,
                                const std::string& referer, const Probe& probe,
                                SystemRoots* systemRoots) {
  const std::string scheme = urlPart(url, CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return probeError(shownUrl, "unsupported protocol scheme \"" + scheme + "\"");
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(probe.deadline - Clock::now());
  if (left.count() <= 0) {
    return probeErrorWithSafeCause(shownUrl, wholeBoundCause(probe));
  }
  const std::string noProxy = noProxyList();
  Transfer transfer;
  transfer.easy = easy;
  transfer.probe = &probe;
  transfer.systemRoots = systemRoots;
  const Result<std::string> proxy = proxyOf(url, scheme, noProxy, transfer.httpsProxy);
  if (!proxy) {
    return probeError(shownUrl, proxy.error().message());
  }
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  const Result<void> set = firstError({
      // Always set: an empty proxy also keeps curl from reading the environment itself.
      setOption(easy, CURLOPT_PROXY, "CURLOPT_PROXY", proxy->c_str()),
      setOption(easy, CURLOPT_NOPROXY, "CURLOPT_NOPROXY", noProxy.c_str()),
      setOption(easy, CURLOPT_CURLU, "CURLOPT_CURLU", url),
      setOption(easy, CURLOPT_REFERER, "CURLOPT_REFERER",
                referer.empty() ? nullptr : referer.c_str()),
      // What is left of the whole bound, which curl's own timer keeps to the
      // millisecond; the progress callback only checks it once a second.
      setOption(easy, CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", static_cast<long>(left.count())),
      setOption(easy, CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", &transfer),
      setOption(easy, CURLOPT_XFERINFODATA, "CURLOPT_XFERINFODATA", &transfer),
      setOption(easy, CURLOPT_SSL_CTX_DATA, "CURLOPT_SSL_CTX_DATA", &transfer),
      setOption(easy, CURLOPT_OPENSOCKETDATA, "CURLOPT_OPENSOCKETDATA", &transfer),
      setOption(easy, CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", errorBuffer.data()),
  });
  if (!set) {
    return probeError(shownUrl, set.error().message());
  }
  transfer.start = Clock::now();
  // Cleared, so that an errno the transfer leaves is its own: where curl or
  // OpenSSL cannot open a file of roots, nothing else tells why.
  errno = 0;
  const CURLcode code = curl_easy_perform(easy);
  const int errnum = errno;
  // Unhooks the buffer before it goes; clearing a pointer cannot fail.
  (void)curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  // Our header callback ends every transfer at the end of the final headers.
  if (transfer.head.complete) {
    return std::move(transfer.head);
  }
  std::string cause = failureCause(transfer, code, errorBuffer.data(), errnum);
  if (code == CURLE_PEER_FAILED_VERIFICATION && systemRoots != nullptr &&
      !systemRoots->bundleError().empty()) {
    cause += " (the system's roots file was not loaded: " + systemRoots->bundleError() + ")";
  }
  if (failedAtProxy(easy, code, url, *proxy, noProxy)) {
    return probeError(shownUrl, proxyFailure(*proxy, cause));
  }
  return probeError(shownUrl, hideProxyPassword(cause, *proxy));
}

bool isFollowedRedirect(const ResponseHead& head) {
  constexpr std::array<long, 5> kRedirects = {301, 302, 303, 307, 308};
  return !head.location.empty() &&
         std::find(kRedirects.begin(), kRedirects.end(), head.status) != kRedirects.end();
}

/// Requests `current` and follows its redirects within `probe`'s bound: the
/// final status, or the error.
Result<int> followRedirects(CURL* easy, CurlUrl current, std::string_view url, Probe& probe,
                            SystemRoots* systemRoots) {
  std::string shownUrl(url);
  std::string referer;
  for (int request = 1;; ++request) {
    auto answer = performOne(easy, current.get(), shownUrl, referer, probe, systemRoots);
    if (!answer) {
      return std::move(answer).error();
    }
    const ResponseHead& head = *answer;
    if (!isFollowedRedirect(head)) {
      return static_cast<int>(head.status);
    }
    const std::string location = shownLocation(head.location);
    if (request == kMaxRequests) {
      return probeErrorWithSafeCause(location, "stopped after 10 redirects");
    }
    CurlUrl next(curl_url_dup(current.get()));
    if (!next) {
      return probeErrorWithSafeCause(location, "out of memory");
    }
    if (const Result<void> parsed = parseUrlInto(next.get(), head.location); !parsed) {
      return probeErrorWithSafeCause(location, parsed.error().message());
    }
    const bool downgrade = urlPart(current.get(), CURLUPART_SCHEME) == "https" &&
                           urlPart(next.get(), CURLUPART_SCHEME) == "http";
    referer = downgrade ? "" : refererOf(current.get());
    current = std::move(next);
    shownUrl = shownLocation(urlPart(current.get(), CURLUPART_URL));
    probe.redirects = request;
  }
}

// The URL named in an error is the one typed or the one a Location gave, so
// the user sees where the chain broke; one a server sent is cut short
// (shownLocation), one the user typed is not. A bound of `limits` that runs
// out fails the probe like any transport failure (the tests pass short
// bounds). Each host is contacted in its ASCII form (asciiHostName), and one
// that has no such form is a failure, so that curl never converts a host on
// its own.
Result<int> probeStatusCode(std::string_view url, const ProbeLimits& limits) {
  Probe probe{&limits, Clock::now() + limits.whole};
  const Result<CURL*> handle = probeHandle();
  if (!handle) {
    return probeError(url, handle.error().message());
  }
  CurlUrl current(curl_url());
  // An empty "Accept:" removes curl's default header; the user agent is our only one.
  const CurlSlist headers(curl_slist_append(nullptr, "Accept:"));
  if (!current || !headers) {
    return probeError(url, "out of memory");
  }
  if (const Result<void> parsed = parseUrlInto(current.get(), url); !parsed) {
    return probeErrorWithSafeCause(url, parsed.error().message());
  }
  const Result<TrustedRoots> roots = trustedRoots();
  if (!roots) {
    return probeError(url, roots.error().message());
  }
  if (const Result<void> set = setCommonOptions(*handle, headers.get(), limits, *roots); !set) {
    return probeError(url, set.error().message());
  }
  SystemRoots* systemRoots = roots->bundle.empty() ? nullptr : &probeSystemRoots();
  return followRedirects(*handle, std::move(current), url, probe, systemRoots);
}

}  // namespace

Result<int> HttpGetStatusCode(std::string_view url, const ProbeLimits& limits) {
  return platform::catchOutOfMemory([&] { return probeStatusCode(url, limits); });
}

}  // namespace configloader
