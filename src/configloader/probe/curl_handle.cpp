// The owners of curl's objects, and the handles of one request.
#include "configloader/probe/curl_handle.h"

#include <cerrno>
#include <string>

#include "configloader/probe/library_files.h"

namespace configloader::probe {
namespace {

// The oldest libcurl with all the probe sets (CURLOPT_QUICK_EXIT: 7.87.0), checked on the
// headers when building and on the library loaded at run time.
constexpr unsigned int kMinimumVersion = 0x075700;
constexpr const char* kMinimumVersionText = "7.87.0";
static_assert(LIBCURL_VERSION_NUM >= kMinimumVersion, "the curl headers are older than 7.87.0");

constexpr const char* kInitFailure = "the HTTP client could not be initialised";

// CURLMOPT_QUICK_EXIT, which the headers of libcurl 8.14 and older do not name.
constexpr auto kMultiQuickExit = static_cast<CURLMoption>(21);

}  // namespace

// A handle that has met a server's bytes is never reused (libcurl 7.88 reads
// freed memory on a folded header line after a second answer's status line), and
// libcurl is initialised per request, as it opens SSLKEYLOGFILE then.
Result<void> RequestHandles::make() {
  // The library loaded may be older than the headers.
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info->version_num < kMinimumVersion) {
    return Error(std::string("libcurl ") + info->version + " is older than " + kMinimumVersionText);
  }
  TRY(checkLibraryFiles());
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return Error(kInitFailure);
  }
  initialised_ = true;
  // Cleared, so that the errno a failure leaves is its own: a multi handle
  // takes file descriptors of its own to be woken with.
  errno = 0;
  multi_.reset(curl_multi_init());
  easy_.reset(curl_easy_init());
  const int errnum = errno;
  if (!easy_ || !multi_) {
    if (errnum == ENOMEM) {
      return Error::outOfMemory();
    }
    return errnum != 0 ? Error(kInitFailure, errnum) : Error(kInitFailure);
  }
  // A newer libcurl looks names up on the multi handle's threads and its cleanup
  // waits for them, past the connect bound, unless told not to; an older one
  // refuses the option and leaves them behind on the easy handle's QUICK_EXIT.
  (void)curl_multi_setopt(multi_.get(), kMultiQuickExit, 1L);
  return {};
}

RequestHandles::~RequestHandles() {
  easy_.reset();
  multi_.reset();
  if (initialised_) {
    curl_global_cleanup();
  }
}

}  // namespace configloader::probe
