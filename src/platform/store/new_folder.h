// The program's folder as a store makes it: 0700, owned like its parent, or left as it is.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "platform/result.h"

namespace platform::store {

/// Creates the folder `path`, one level only, where OwnerRule allows a new
/// entry, with `mode` exactly; made by root, it gets its parent's owner and
/// group. A folder (or a link to one) already there is kept. Errors: the rule's,
/// "OP PATH: cause" (mkdir EEXIST: something else is there).
Result<void> makeFolder(std::string_view path, mode_t mode);

}  // namespace platform::store
