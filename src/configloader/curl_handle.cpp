#include "configloader/curl_handle.h"

namespace configloader {

bool ensureCurlGlobalInit() {
  // A function-local static: initialised once, on the first probe, and never
  // by a run that does not probe. The library stays up until the process ends.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return initialised;
}

}  // namespace configloader
