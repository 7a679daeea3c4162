// The owners of curl's objects and the probe's one curl handle, with the system's roots beside it.
#pragma once

#include <curl/curl.h>

#include "platform/c_handle.h"
#include "platform/result.h"

namespace configloader::probe {

using platform::Error;
using platform::Result;

class SystemRoots;

using CurlEasy = platform::CHandle<CURL, &curl_easy_cleanup>;
using CurlMulti = platform::CHandle<CURLM, &curl_multi_cleanup>;
using CurlSlist = platform::CHandle<curl_slist, &curl_slist_free_all>;
using CurlUrl = platform::CHandle<CURLU, &curl_url_cleanup>;
using CurlString = platform::CHandle<char, &curl_free>;

/// The handles a probe runs its requests with: the easy one that holds a
/// request's options and the multi one that drives it.
struct ProbeHandle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

/// The process's one pair of handles for probes, the easy one reset to
/// curl's defaults; made on the first call. Error: "libcurl VERSION is older
/// than MINIMUM" or "the HTTP client could not be initialised", the same on
/// every later call; where the system said why ("the HTTP client could not
/// be initialised: too many open files", or out of memory), the next call
/// tries again.
Result<ProbeHandle> probeHandle();

/// The system's roots (systemTrustedRoots()) kept beside the probe handle for
/// the run, and released after it: for the probes that trust the bundle
/// behind the folder.
SystemRoots& probeSystemRoots();

}  // namespace configloader::probe
