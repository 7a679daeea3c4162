#pragma once

#include <chrono>
#include <string_view>

#include "platform/result.h"

namespace configloader {

using platform::Error;
using platform::Result;

/// How long each phase of one request may take.
struct ProbeLimits {
  std::chrono::milliseconds connect{30'000};   ///< name lookup and TCP connect
  std::chrono::milliseconds tls{10'000};       ///< TLS handshake
  std::chrono::milliseconds response{60'000};  ///< request sent until headers end
};

/// GETs `url` with the user agent "tessaral-uploader", following up to nine
/// redirects, and returns the final response's status code without reading
/// its body. Any status is a success. A transport failure (a bound of
/// ProbeLimits included) returns 0 and one line naming the method, the URL and
/// the cause; text that is no URL returns 0 and the URL parser's error. The
/// first call loads libcurl; when that fails, every call returns 0 and
/// "GET URL: cannot load libcurl: cause".
Result<int> HttpGetStatusCode(std::string_view url);

/// The same with explicit bounds (the tests use short ones).
Result<int> httpGetStatusCode(std::string_view url, const ProbeLimits& limits);

}  // namespace configloader
