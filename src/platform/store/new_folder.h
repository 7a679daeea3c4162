// The program's folder as a store makes it: owned like its parent, and gone again when unused.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "platform/result.h"

namespace platform::store {

/// Creates the folder `path`, one level only, with `mode` as masked by the
/// umask; made by root, it gets its parent's owner and group. Errors: "mkdir
/// PATH: cause" (EEXIST: something is there), and "open"/"chown PATH: cause",
/// after which the folder is removed again.
Result<void> makeFolder(std::string_view path, mode_t mode);

/// Removes the folder `path` that a failed store made, if it is empty.
void removeEmptyFolder(std::string_view path);

}  // namespace platform::store
