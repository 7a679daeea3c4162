// The program's folder as a store makes it: 0700, owned like its parent, or left as it is.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "platform/result.h"

namespace platform::store {

/// Creates the folder `path`, one level only, in the parent that the walk of
/// OwnerRule reaches and allows for a new entry, with `mode` exactly, whatever
/// the umask; made by root, it gets its parent's owner and group. A folder, or
/// a link to one, already there is left as it is. Errors: the rule's, "mkdir
/// PATH: cause" (EEXIST: something else is there), "stat PATH: cause" where
/// what is there cannot be looked up, and "open"/"chown PATH: cause", after
/// which the folder is removed again.
Result<void> makeFolder(std::string_view path, mode_t mode);

}  // namespace platform::store
