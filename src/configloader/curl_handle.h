#pragma once

// The curl headers give the types and constants only: the library itself is
// loaded at run time, on the first probe, so that runs that never probe do not
// map libcurl and its TLS libraries at start.
#include <curl/curl.h>

#include <memory>

#include "platform/result.h"

namespace configloader {

using platform::Error;
using platform::Result;

/// The libcurl functions this program calls, looked up in the loaded library.
struct CurlApi {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_version_info) versionInfo = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_perform) easyPerform = nullptr;
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_reset) easyReset = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_dup) urlDup = nullptr;
  decltype(&curl_url_set) urlSet = nullptr;
  decltype(&curl_url_get) urlGet = nullptr;
  decltype(&curl_url_cleanup) urlCleanup = nullptr;
  decltype(&curl_url_strerror) urlStrerror = nullptr;
  decltype(&curl_free) free = nullptr;
};

/// libcurl, loaded and initialised once per process on the first call: the
/// table of its functions, valid until the process ends. On failure the error
/// is one line, "cannot load libcurl: " and the cause (the loader's text, or a
/// library older than this program needs), or "the HTTP client could not be
/// initialised"; later calls return the same.
Result<const CurlApi*> curlApi();

/// Releases a handle through the table of the library that made it.
template <auto release>
class CurlDeleter {
 public:
  explicit CurlDeleter(const CurlApi& api) : api_(&api) {}
  template <typename Handle>
  void operator()(Handle* handle) const {
    (api_->*release)(handle);
  }

 private:
  const CurlApi* api_;
};

using CurlEasy = std::unique_ptr<CURL, CurlDeleter<&CurlApi::easyCleanup>>;
using CurlSlist = std::unique_ptr<curl_slist, CurlDeleter<&CurlApi::slistFreeAll>>;
using CurlUrl = std::unique_ptr<CURLU, CurlDeleter<&CurlApi::urlCleanup>>;
using CurlString = std::unique_ptr<char, CurlDeleter<&CurlApi::free>>;

/// The process's one easy handle for probes, made on the first call and reset
/// to curl's defaults on every call, or null when it cannot be made. Reusing it
/// lets a later probe reuse the trust store curl loaded for an earlier one and
/// resume its TLS session with the same host; no cookie (the cookie engine is
/// never turned on), no connection (every transfer is ended mid-response) and
/// no answer outlives a probe.
CURL* resetProbeHandle(const CurlApi& api);

/// `handle`, made by `api`, in its owner `Owner` (one of the above); a null
/// handle gives an empty owner.
template <typename Owner>
Owner own(const CurlApi& api, typename Owner::pointer handle) {
  return Owner(handle, typename Owner::deleter_type(api));
}

}  // namespace configloader
