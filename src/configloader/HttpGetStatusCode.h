// The status probe: one GET and its redirects, reporting the final status code.
#pragma once

#include <string_view>

#include "configloader/probe/probe_limits.h"
#include "platform/result.h"

namespace configloader {

using platform::Error;
using platform::Result;
using probe::ProbeLimits;

/// GETs `url`, following up to nine redirects, within the bounds of `limits`,
/// and returns the final response's status code without reading its body.
/// Error: "GET URL: cause" naming the request that failed, escaped, a URL a
/// server sent cut after 200 bytes, at a proxy "GET URL: via proxy PROXY: cause"
/// with its password as "***"; out of memory, Error::outOfMemory() where curl
/// ran out, std::bad_alloc where the program did.
Result<int> HttpGetStatusCode(std::string_view url, const ProbeLimits& limits = {});

}  // namespace configloader
