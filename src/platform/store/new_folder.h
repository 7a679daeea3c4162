// The program's folder as a store makes it: owned like its parent, and gone again when unused.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "platform/result.h"

namespace platform::store {

/// Creates the folder `path`, one level only, with `mode` (as masked by the
/// umask); one that root makes gets the owner and group of the folder it is
/// made in before anything is put in it, so that root with a user's HOME makes
/// what that user could have made. Errors: "mkdir PATH: cause" (errnum()
/// EEXIST when something is already there), "open PATH: cause", "chown PATH:
/// cause"; the folder is removed again after the last two.
Result<void> makeFolder(std::string_view path, mode_t mode);

/// Removes the folder `path` that a failed store made, if nothing was put in
/// it; a folder that holds anything, or is gone, stays as it is.
void removeEmptyFolder(std::string_view path);

}  // namespace platform::store
