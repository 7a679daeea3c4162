// The status probe: one GET and its redirects, reporting the final status code.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/result.h"

namespace configloader {

using platform::Error;
using platform::Result;

/// How long each phase of one request may take, and the whole probe.
struct ProbeLimits {
  /// name lookup and connect, an HTTPS proxy's handshake and a proxy tunnel included
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds tls{10'000};       ///< the server's TLS handshake
  std::chrono::milliseconds response{60'000};  ///< request sent until headers end
  /// every request of a probe, its redirects included; each gets what is left
  std::chrono::milliseconds whole{120'000};
};

/// GETs `url` with the user agent "tessaral-uploader", following up to nine
/// redirects, and returns the final response's status code, whatever it is,
/// without reading its body. Error: "GET URL: cause" naming the request that
/// failed, bytes outside printable ASCII as "\xNN", a URL a server sent cut
/// after 200 bytes; at a proxy, "GET URL: via proxy PROXY: cause" with its
/// password as "***", also for a proxy refused before use (checkProxy). The
/// whole bound's cause: "whole probe timed out after T (N redirects followed)".
Result<int> HttpGetStatusCode(std::string_view url, const ProbeLimits& limits = {});

}  // namespace configloader
