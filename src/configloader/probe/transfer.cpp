// One request of a probe: its curl options, its callbacks, and the bounds of its phases.
#include "configloader/probe/transfer.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <initializer_list>
#include <optional>
#include <utility>

#include "configloader/probe/curl_error.h"
#include "configloader/probe/curl_handle.h"
#include "configloader/probe/proxy.h"
#include "configloader/probe/request_url.h"
#include "platform/fd.h"

namespace configloader::probe {
namespace {

/// One request as its callbacks and its bounds see it.
struct Transfer {
  const Request* request = nullptr;
  const ProbeRun* run = nullptr;
  CURL* easy = nullptr;
  Clock::time_point start{};  ///< the request began
  ResponseHead head{};
  int tlsContexts = 0;                          ///< the TLS contexts made for it so far
  std::optional<Clock::time_point> tlsStart{};  ///< the server's TLS handshake began
  std::string cause{};                          ///< set when a bound of a phase ran out
  /// why a callback could not make a socket or a chain failed (EMFILE, ENFILE),
  /// else the errno the transfer's last step left
  int fileErrno = 0;
  bool http2 = false;        ///< the server's handshake chose HTTP/2
  bool outOfMemory = false;  ///< a callback could not allocate
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
};

void noteFileErrno(Transfer& transfer, int errnum) {
  if (transfer.fileErrno == 0) {
    transfer.fileErrno = errnum;
  }
}

/// The index under which each TLS context of a transfer points back to it.
int transferIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

/// Notes a chain that failed for want of an issuer while no file can be opened:
/// some OpenSSL versions report only the missing issuer then.
void noteIssuerMissedForWantOfFiles(const SSL* ssl, Transfer& transfer) {
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY &&
      verdict != X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT) {
    return;
  }
  try {
    if (const Result<void> room = platform::canOpenAnotherFile(); !room) {
      noteFileErrno(transfer, room.error().errnum());
    }
  } catch (...) {
    // Out of memory: the chain's own verdict is the cause then.
  }
}

// Notes a handshake that chose HTTP/2, of which a failure before the first header
// leaves no other trace; its end comes while a chain's missing files still are.
void onTlsState(const SSL* ssl, int where, int) noexcept {
  auto* transfer =
      static_cast<Transfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), transferIndex()));
  if (transfer == nullptr) {
    return;
  }
  // OpenSSL ends a failed verification with an alert; a libcurl that judges
  // the verdict itself does so after the handshake is done.
  const bool done = (where & SSL_CB_HANDSHAKE_DONE) != 0;
  if (done || (where & SSL_CB_WRITE_ALERT) == SSL_CB_WRITE_ALERT) {
    noteIssuerMissedForWantOfFiles(ssl, *transfer);
  }
  if (!done) {
    return;
  }
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &length);
  if (length == 2 && protocol[0] == 'h' && protocol[1] == '2') {
    transfer->http2 = true;
  }
}

std::string formatBound(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) {
    return std::to_string(bound.count() / 1000) + " s";
  }
  return std::to_string(bound.count()) + " ms";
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

// curl makes a TLS context once the connection below it is up, so this marks
// the handshake's start; through an HTTPS proxy the first context is the proxy's.
CURLcode onTlsContext(CURL*, void* context, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  if (++transfer->tlsContexts > (transfer->request->httpsProxy ? 1 : 0)) {
    transfer->tlsStart = Clock::now();
  }
  auto* tls = static_cast<SSL_CTX*>(context);
  if (transferIndex() < 0 || SSL_CTX_set_ex_data(tls, transferIndex(), transfer) != 1) {
    return CURLE_OUT_OF_MEMORY;
  }
  SSL_CTX_set_info_callback(tls, onTlsState);
  return CURLE_OK;
}

// Makes each socket as curl would, keeping why one could not be made: curl's
// text for that ("Couldn't connect to server") does not say.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) noexcept {
  const int fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd < 0) {
    noteFileErrno(*static_cast<Transfer*>(user), errno);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

/// Error: "cannot set CURLOPT_NAME: cause". An option curl refuses would change
/// what the probe does, so it ends the probe.
template <typename Value>
Result<void> setOption(CURL* easy, CURLoption option, Value value) {
  if (const CURLcode code = curl_easy_setopt(easy, option, value); code != CURLE_OK) {
    const curl_easyoption* known = curl_easy_option_by_id(option);
    return Error(std::string("cannot set CURLOPT_") + (known != nullptr ? known->name : "?") +
                 ": " + curl_easy_strerror(code));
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

// A lookup still running when a request is given up is left behind
// (QUICK_EXIT), so the connect bound holds for it too. Each option of the roots
// is set, as one left unset is curl's built-in default. A new handle follows no
// redirects of its own and makes every certificate check.
Result<void> setOptions(Transfer& transfer) {
  CURL* easy = transfer.easy;
  const Request& request = *transfer.request;
  const TrustedRoots& roots = transfer.run->roots;
  const char* file = roots.file.empty() ? nullptr : roots.file.c_str();
  const char* dir = roots.dir.empty() ? nullptr : roots.dir.c_str();
  return firstError({
      setOption(easy, CURLOPT_NOSIGNAL, 1L),
      setOption(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L),
      setOption(easy, CURLOPT_QUICK_EXIT, 1L),
      setOption(easy, CURLOPT_USERAGENT, "tessaral-uploader"),
      setOption(easy, CURLOPT_PROTOCOLS_STR, "http,https"),
      setOption(easy, CURLOPT_CAINFO, file),
      setOption(easy, CURLOPT_CAPATH, dir),
      setOption(easy, CURLOPT_PROXY_CAINFO, file),
      setOption(easy, CURLOPT_PROXY_CAPATH, dir),
      setOption(easy, CURLOPT_HTTPHEADER, transfer.run->headers),
      // The proxy is always set: an empty one keeps curl from reading the environment itself.
      setOption(easy, CURLOPT_PROXY, request.proxy.c_str()),
      setOption(easy, CURLOPT_NOPROXY, request.noProxy.c_str()),
      setOption(easy, CURLOPT_REFERER, request.referer.empty() ? nullptr : request.referer.c_str()),
      setOption(easy, CURLOPT_CURLU, request.url),
      setOption(easy, CURLOPT_HEADERFUNCTION, onHeaderLine),
      setOption<void*>(easy, CURLOPT_HEADERDATA, &transfer),
      setOption(easy, CURLOPT_SSL_CTX_FUNCTION, onTlsContext),
      setOption<void*>(easy, CURLOPT_SSL_CTX_DATA, &transfer),
      setOption(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket),
      setOption<void*>(easy, CURLOPT_OPENSOCKETDATA, &transfer),
      setOption(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer.data()),
  });
}

/// When the running transfer reached a phase, from its start; nullopt before.
std::optional<std::chrono::microseconds> phaseMark(CURL* easy, CURLINFO info) {
  curl_off_t micros = 0;
  if (curl_easy_getinfo(easy, info, &micros) != CURLE_OK || micros <= 0) {
    return std::nullopt;
  }
  return std::chrono::microseconds(micros);
}

/// The end of a phase's bound, and the cause a request that runs into it reads.
struct PhaseBound {
  Clock::time_point end;
  std::string cause;
};

/// The bound of the phase the transfer is in: connecting (a proxy tunnel
/// included), the TLS handshake, or the response headers; nullopt between two.
std::optional<PhaseBound> phaseBound(const Transfer& transfer) {
  const ProbeLimits& limits = *transfer.run->limits;
  CURL* easy = transfer.easy;
  if (const auto sent = phaseMark(easy, CURLINFO_PRETRANSFER_TIME_T)) {
    const auto end = transfer.start + *sent + limits.response;
    if (transfer.head.informational > 0) {
      return PhaseBound{end, "no final response within " + formatBound(limits.response) +
                                 ", only informational (1xx) ones"};
    }
    return PhaseBound{end, "no response within " + formatBound(limits.response)};
  }
  if (transfer.tlsStart) {
    if (phaseMark(easy, CURLINFO_APPCONNECT_TIME_T)) {
      return std::nullopt;
    }
    return PhaseBound{*transfer.tlsStart + limits.tls,
                      "TLS handshake timed out after " + formatBound(limits.tls)};
  }
  return PhaseBound{transfer.start + limits.connect,
                    "connection timed out after " + formatBound(limits.connect)};
}

/// How long to wait for the sockets at most: until the phase's bound runs out.
/// curl_multi_poll waits no longer than curl's own next timeout either.
int waitMillis(const std::optional<PhaseBound>& bound) {
  if (!bound) {
    return 1000;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(bound->end - Clock::now());
  return static_cast<int>(std::max<long>(left.count(), 0));
}

Error multiError(CURLMcode code) {
  if (code == CURLM_OUT_OF_MEMORY) {
    return Error::outOfMemory();
  }
  return Error(curl_multi_strerror(code));
}

/// Drives the transfer until curl ends it (its code) or its phase's bound runs out
/// (CURLE_ABORTED_BY_CALLBACK, the cause set): the program keeps these bounds itself.
Result<CURLcode> drive(CURLM* multi, Transfer& transfer) {
  for (;;) {
    int running = 0;
    // Cleared, so that an errno the transfer leaves is its own: where curl or
    // OpenSSL cannot open a file of roots, nothing else tells why.
    errno = 0;
    const CURLMcode performed = curl_multi_perform(multi, &running);
    const int errnum = errno;
    if (performed != CURLM_OK) {
      return multiError(performed);
    }
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        noteFileErrno(transfer, errnum);
        return message->data.result;
      }
    }
    const std::optional<PhaseBound> bound = phaseBound(transfer);
    if (bound && Clock::now() >= bound->end) {
      transfer.cause = bound->cause;
      return CURLE_ABORTED_BY_CALLBACK;
    }
    if (const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, waitMillis(bound), nullptr);
        polled != CURLM_OK) {
      return multiError(polled);
    }
  }
}

/// Whether a transfer through a proxy failed there: no connection or tunnel came up.
bool failedAtProxy(CURL* easy, CURLcode code, const Request& request) {
  if (code == CURLE_COULDNT_RESOLVE_PROXY) {
    return true;
  }
  if (urlPart(request.url, CURLUPART_SCHEME).text == "https") {
    long tunnel = 0;
    return curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel) != CURLE_OK ||
           tunnel / 100 != 2;
  }
  return !phaseMark(easy, CURLINFO_CONNECT_TIME_T);
}

/// The cause of a transfer that ended without a complete head.
Error failureCause(const Transfer& transfer, CURLcode code) {
  if (transfer.outOfMemory) {
    return Error::outOfMemory();
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && !transfer.cause.empty()) {
    return Error(transfer.cause);
  }
  if (code == CURLE_OK) {
    return Error("no response");
  }
  // Whatever curl's limit on header lines or bytes stopped them, they are what came.
  if (transfer.head.informational > 0 && transfer.head.status < 200) {
    return Error("no final response, only informational (1xx) ones");
  }
  return curlFailureCause({.code = code,
                           .text = transfer.errorBuffer.data(),
                           .fileErrno = transfer.fileErrno,
                           .http2 = transfer.http2});
}

}  // namespace

Result<ResponseHead> performRequest(const Request& request, const ProbeRun& run) {
  // Made before the handles, so that the handles never outlive what their options point to.
  Transfer transfer{.request = &request, .run = &run};
  RequestHandles handles;
  TRY(handles.make());
  transfer.easy = handles.easy();
  TRY(setOptions(transfer));
  transfer.start = Clock::now();
  if (const CURLMcode added = curl_multi_add_handle(handles.multi(), transfer.easy);
      added != CURLM_OK) {
    return multiError(added);
  }
  const Result<CURLcode> code = drive(handles.multi(), transfer);
  (void)curl_multi_remove_handle(handles.multi(), transfer.easy);
  // The header callback ends every transfer at the end of the final headers.
  if (transfer.head.complete) {
    return std::move(transfer.head);
  }
  if (!code) {
    return code.error();
  }
  Error cause = failureCause(transfer, *code);
  if (cause.isOutOfMemory() || request.proxy.empty()) {
    return cause;
  }
  if (failedAtProxy(transfer.easy, *code, request)) {
    return Error(proxyFailure(request.proxy, cause.message()));
  }
  return Error(hideProxyPassword(cause.message(), request.proxy));
}

}  // namespace configloader::probe
