// The owners of curl's objects, and the handles of one request.
#pragma once

#include <curl/curl.h>

#include "platform/c_handle.h"
#include "platform/result.h"

namespace configloader::probe {

using platform::Error;
using platform::Result;

using CurlEasy = platform::CHandle<CURL, &curl_easy_cleanup>;
using CurlMulti = platform::CHandle<CURLM, &curl_multi_cleanup>;
using CurlSlist = platform::CHandle<curl_slist, &curl_slist_free_all>;
using CurlUrl = platform::CHandle<CURLU, &curl_url_cleanup>;
using CurlString = platform::CHandle<char, &curl_free>;

/// The handles one request runs on, made for it alone: libcurl initialised,
/// the easy handle that holds the request's options and the multi one that
/// drives it. All are released, and libcurl cleaned up, when this goes.
class RequestHandles {
 public:
  RequestHandles() = default;
  RequestHandles(const RequestHandles&) = delete;
  RequestHandles& operator=(const RequestHandles&) = delete;
  ~RequestHandles();

  /// Makes the handles, once checkLibraryFiles passed. Error: "libcurl VERSION
  /// is older than MINIMUM", checkLibraryFiles's, "the HTTP client could not be
  /// initialised" (with the system's cause, if any), or Error::outOfMemory().
  Result<void> make();

  CURL* easy() const { return easy_.get(); }
  CURLM* multi() const { return multi_.get(); }

 private:
  bool initialised_ = false;
  CurlMulti multi_;
  CurlEasy easy_;
};

}  // namespace configloader::probe
