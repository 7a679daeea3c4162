// The status probe: one GET and its redirects, reporting the final status code.
#pragma once

#include <string_view>

#include "configloader/probe/probe_limits.h"
#include "platform/result.h"

namespace configloader {

using platform::Error;
using platform::Result;
using probe::ProbeLimits;

/// GETs `url` with the user agent "tessaral-uploader", following up to nine
/// redirects, and returns the final response's status code, whatever it is,
/// without reading its body. Error: "GET URL: cause" naming the request that
/// failed, bytes outside printable ASCII as "\xNN", a URL a server sent cut
/// after 200 bytes; at a proxy, "GET URL: via proxy PROXY: cause" with its
/// password as "***", also for a proxy refused before use (checkProxy). Each
/// request is bounded by its phases (ProbeLimits), the probe by its ten
/// requests. Running out of memory: Error::outOfMemory() where curl ran out,
/// std::bad_alloc where the program did (the validators that call it catch it).
Result<int> HttpGetStatusCode(std::string_view url, const ProbeLimits& limits = {});

}  // namespace configloader
