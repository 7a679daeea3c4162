// The files that OpenSSL and libcurl open from the environment, checked before they do.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "platform/result.h"

namespace configloader::probe {

using platform::Error;
using platform::Result;

/// Checks the files that OpenSSL and curl open from the environment when curl is initialised, so
/// that none can hold the run or take what it writes: OPENSSL_CONF names a regular file;
/// SSLKEYLOGFILE, where curl appends TLS secrets, a regular file or nothing yet, on a way that a
/// store would write through (OwnerRule). Error: refuseOtherKind's, named by the variable, or
/// "SSLKEYLOGFILE " before OwnerRule's refusal. A path that cannot be looked up passes.
Result<void> checkLibraryFiles();

/// Checks the roots that SSL_CERT_FILE and SSL_CERT_DIR (folders separated by ":") name, as
/// OpenSSL reads them to their end: the file a regular file, each folder a folder whose entries
/// that OpenSSL would open as a root ("HASH.N") are regular files, links followed. Error:
/// refuseOtherKind's, named by the variable. What cannot be looked up passes.
Result<void> checkRootsFiles(std::string_view file, std::string_view dirs);

/// Fails where the path is there and not of `type` (S_IFREG or S_IFDIR): "NAME PATH: KIND, not a
/// regular file" or "NAME PATH: KIND, not a folder", without "NAME " where `name` is "". A path
/// that cannot be looked up passes, for its user to name.
Result<void> refuseOtherKind(std::string_view path, mode_t type, std::string_view name = "");

}  // namespace configloader::probe
