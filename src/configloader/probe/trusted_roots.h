// Where the roots a probe trusts are: named by the environment, or libcurl's own.
#pragma once

#include <string>

#include "platform/result.h"

namespace configloader::probe {

using platform::Result;

/// The roots curl is given: a file and hashed folders of them; "" for none of the kind.
struct TrustedRoots {
  std::string file;
  std::string dir;
};

/// SSL_CERT_FILE and SSL_CERT_DIR alone where either is set (checkRootsFiles), else the file
/// and folder libcurl was built to trust, the file checked. Error: those checks'.
Result<TrustedRoots> trustedRoots();

}  // namespace configloader::probe
