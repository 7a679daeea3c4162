// The cause of a failed transfer in curl's words, made one line that names what the probe knows.
#include "configloader/probe/curl_error.h"

#include <cerrno>
#include <string>

#include "platform/ascii.h"

namespace configloader::probe {
namespace {

/// Each run of line ends one space, none at the end.
std::string oneLine(std::string_view text) {
  std::string line;
  for (char c : text) {
    const bool lineEnd = c == '\r' || c == '\n';
    if (!lineEnd || (!line.empty() && line.back() != ' ')) {
      line.push_back(lineEnd ? ' ' : c);
    }
  }
  line.erase(line.find_last_not_of(' ') + 1);
  return line;
}

bool endsWithIgnoringCase(std::string_view text, std::string_view end) {
  return text.size() >= end.size() &&
         platform::equalsIgnoringCase(text.substr(text.size() - end.size()), end);
}

/// `cause` naming the limit on open files where `errnum` says it was hit:
/// curl's texts ("Couldn't connect to server", "error setting certificate
/// file: PATH") do not, and OpenSSL's only at times.
Error withFileLimit(const std::string& cause, int errnum) {
  const std::string_view limit =
      errnum == EMFILE ? "too many open files" : "too many open files in system";
  if ((errnum != EMFILE && errnum != ENFILE) || endsWithIgnoringCase(cause, limit)) {
    return Error(cause);
  }
  return Error(cause, errnum);
}

/// curl's text as one line with a cause: where curl wrote none, or a text
/// that stops at its colon, its code's text takes the place of the cause.
std::string curlText(const CurlFailure& failure) {
  const std::string line = oneLine(failure.text);
  const std::string text = line.substr(0, line.find_last_not_of(": ") + 1);
  std::string codeText = curl_easy_strerror(failure.code);
  if (text.empty() || text == codeText) {
    return codeText;
  }
  return text.size() < line.size() ? text + ": " + codeText : text;
}

}  // namespace

// curl gathers an HTTP/2 response's headers in a buffer of its own before the
// header callback sees them, and gives up on them with one of these codes.
Error curlFailureCause(const CurlFailure& failure) {
  const CURLcode code = failure.code;
  if (failure.http2 &&
      (code == CURLE_HTTP2 || code == CURLE_HTTP2_STREAM || code == CURLE_RECV_ERROR)) {
    return Error("HTTP/2 response headers too large");
  }
  return withFileLimit(curlText(failure), failure.fileErrno);
}

}  // namespace configloader::probe
