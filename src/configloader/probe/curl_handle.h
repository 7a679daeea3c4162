// The owners of curl's objects and the probe's one curl handle, with the system's roots beside it.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "platform/result.h"

namespace configloader::probe {

using platform::Error;
using platform::Result;

class SystemRoots;

/// Releases one kind of curl object with the function curl gives for it.
template <auto release>
struct CurlRelease {
  template <typename Object>
  void operator()(Object* object) const noexcept {
    release(object);
  }
};

using CurlEasy = std::unique_ptr<CURL, CurlRelease<&curl_easy_cleanup>>;
using CurlSlist = std::unique_ptr<curl_slist, CurlRelease<&curl_slist_free_all>>;
using CurlUrl = std::unique_ptr<CURLU, CurlRelease<&curl_url_cleanup>>;
using CurlString = std::unique_ptr<char, CurlRelease<&curl_free>>;

/// The process's one easy handle for probes, reset to curl's defaults; made
/// on the first call. Error: "libcurl VERSION is older than MINIMUM" or "the
/// HTTP client could not be initialised", the same on every later call.
Result<CURL*> probeHandle();

/// The system's roots (systemTrustedRoots()) kept beside the probe handle for
/// the run, and released after it: for the probes that trust the bundle
/// behind the folder.
SystemRoots& probeSystemRoots();

}  // namespace configloader::probe
