// The owners of curl's objects and the probe's one curl handle, with the system's roots beside it.
#include "configloader/probe/curl_handle.h"

#include <cerrno>
#include <string>

#include "configloader/probe/probe_environment.h"
#include "configloader/probe/system_roots.h"

namespace configloader::probe {
namespace {

// The oldest libcurl with all the probe sets (CURLOPT_QUICK_EXIT, the kept trust store: 7.87.0),
// checked on the headers when building and on the library loaded at run time.
constexpr unsigned int kMinimumVersion = 0x075700;
constexpr const char* kMinimumVersionText = "7.87.0";
static_assert(LIBCURL_VERSION_NUM >= kMinimumVersion, "the curl headers are older than 7.87.0");

constexpr const char* kInitFailure = "the HTTP client could not be initialised";

/// The easy and the multi handle, owned.
struct CurlHandles {
  CurlEasy easy;
  CurlMulti multi;
};

Result<CurlHandles> makeHandles() {
  // The library loaded may be older than the headers.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info->version_num < kMinimumVersion) {
    return Error(std::string("libcurl ") + info->version + " is older than " + kMinimumVersionText);
  }
  if (Result<void> files = checkLibraryFiles(); !files) {
    return std::move(files).error();
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return Error(kInitFailure);
  }
  // Cleared, so that the errno a failure leaves is its own: a multi handle
  // takes file descriptors of its own to be woken with.
  errno = 0;
  CurlHandles handles{CurlEasy(curl_easy_init()), CurlMulti(curl_multi_init())};
  const int errnum = errno;
  if (!handles.easy || !handles.multi) {
    if (errnum == ENOMEM) {
      return Error::outOfMemory();
    }
    return errnum != 0 ? Error(kInitFailure, errnum) : Error(kInitFailure);
  }
  return handles;
}

/// What the probes of a run share.
struct SharedHandles {
  // Released after the curl handles, whose TLS contexts call it back.
  SystemRoots systemRoots{systemTrustedRoots().dir, systemTrustedRoots().bundle};
  Result<CurlHandles> curl;
};

// Made on the first probe, so never by a run that does not probe, and released
// at exit before curl's and OpenSSL's own exit handlers, registered before it.
SharedHandles& theHandles() {
  static SharedHandles handles{.curl = makeHandles()};
  return handles;
}

}  // namespace

// One pair of handles for all probes lets a later probe reuse the trust store
// curl loaded and resume a TLS session; no cookie (the engine is never turned
// on), connection or answer outlives a probe. A failure the system gave a
// reason for may pass, so the next probe tries again.
Result<ProbeHandle> probeHandle() {
  Result<CurlHandles>& handles = theHandles().curl;
  if (!handles && handles.error().errnum() != 0) {
    handles = makeHandles();
  }
  if (!handles) {
    return handles.error();
  }
  curl_easy_reset(handles->easy.get());
  return ProbeHandle{handles->easy.get(), handles->multi.get()};
}

SystemRoots& probeSystemRoots() {
  return theHandles().systemRoots;
}

}  // namespace configloader::probe
