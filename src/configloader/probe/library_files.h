// The files that OpenSSL and libcurl open from the environment, checked before they do.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "platform/result.h"

namespace configloader::probe {

using platform::Error;
using platform::Result;

/// Checks the files OpenSSL and curl open from the environment at curl's start, so that none
/// can hold the run or take what it writes: OPENSSL_CONF a regular file; SSLKEYLOGFILE a regular
/// file or none yet, on a way a store would write through. Error: refuseOtherKind's, or
/// "SSLKEYLOGFILE " before OwnerRule's refusal. A path that cannot be looked up passes.
Result<void> checkLibraryFiles();

/// Checks the roots SSL_CERT_FILE and SSL_CERT_DIR (folders separated by ":") name: the file
/// regular, each folder a folder whose "HASH.N" entries are regular files, links followed.
/// Error: refuseOtherKind's. What cannot be looked up passes.
Result<void> checkRootsFiles(std::string_view file, std::string_view dirs);

/// Fails where the path is there and not of `type` (S_IFREG or S_IFDIR): "NAME PATH: KIND, not
/// a regular file" (or "not a folder"), without "NAME " for an empty `name`.
Result<void> refuseOtherKind(std::string_view path, mode_t type, std::string_view name = "");

}  // namespace configloader::probe
