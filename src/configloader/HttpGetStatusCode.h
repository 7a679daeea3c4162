// The status probe: one GET and its redirects, reporting the final status code.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/result.h"

namespace configloader {

using platform::Error;
using platform::Result;

/// How long each phase of one request may take.
struct ProbeLimits {
  std::chrono::milliseconds connect{30'000};   ///< name lookup and connect, a proxy tunnel included
  std::chrono::milliseconds tls{10'000};       ///< TLS handshake
  std::chrono::milliseconds response{60'000};  ///< request sent until headers end
};

/// GETs `url` with the user agent "tessaral-uploader", following up to nine
/// redirects, and returns the final response's status code, whatever it is,
/// without reading its body. Error: "GET URL: cause" naming the request that
/// failed, bytes outside printable ASCII as "\xNN"; at a proxy, "GET URL: via
/// proxy PROXY: cause" with its password as "***".
Result<int> HttpGetStatusCode(std::string_view url, const ProbeLimits& limits = {});

}  // namespace configloader
