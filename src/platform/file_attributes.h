// The access control list and extended attributes a replaced file carries over.
#pragma once

#include <string_view>

#include "platform/result.h"

namespace platform {

/// Copies the access control list ("system.posix_acl_access") and the
/// "user.*" extended attributes of the open file `from` onto the open file
/// `to`. Nothing else is copied: "security.*" labels and
/// capabilities (the system gives a new file its label, and only privilege
/// may set one), "trusted.*" (for privileged processes only) and the default
/// list (of folders only). A file system without extended attributes has
/// none to copy. Errors: "listxattr SHOWN: cause", "getxattr SHOWN: cause",
/// "setxattr SHOWN: cause".
Result<void> copyAttributes(int from, int to, std::string_view shown);

}  // namespace platform
