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
/// redirects, and returns the final response's status code without reading
/// its body. Any status is a success. Every failure returns 0 and one line,
/// "GET URL: cause", naming the request that failed (the URL as typed or as a
/// Location gave it), with every byte outside printable ASCII written as
/// "\xNN"; a failure of the proxy says so ("GET URL: via proxy PROXY: cause"),
/// and no proxy password is shown. A bound of `limits` that runs out is such
/// a failure. The host of each request is contacted in its ASCII form
/// (asciiHostName); a host whose ASCII form is no host name is a failure. The
/// tests pass short bounds.
Result<int> HttpGetStatusCode(std::string_view url, const ProbeLimits& limits = {});

}  // namespace configloader
