// Where the roots a probe trusts are: named by the environment, or libcurl's own.
#include "configloader/probe/trusted_roots.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include "configloader/probe/library_files.h"
#include "platform/env.h"

namespace configloader::probe {

// curl decides on each chain with what it is given: libcurl's own file and
// folder are given as it was built to find them, so that a root added to either
// (appended to the bundle by hand, or by update-ca-certificates) is trusted.
Result<TrustedRoots> trustedRoots() {
  const std::string_view file = platform::environmentValue("SSL_CERT_FILE");
  const std::string_view dirs = platform::environmentValue("SSL_CERT_DIR");
  if (!file.empty() || !dirs.empty()) {
    TRY(checkRootsFiles(file, dirs));
    return TrustedRoots{std::string(file), std::string(dirs)};
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  TrustedRoots roots{info->cainfo != nullptr ? info->cainfo : "",
                     info->capath != nullptr ? info->capath : ""};
  // OpenSSL reads the file to its end, so one of another kind would hold the run.
  TRY(refuseOtherKind(roots.file, S_IFREG));
  return roots;
}

}  // namespace configloader::probe
