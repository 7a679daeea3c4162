// The access control list and extended attributes a replaced file carries over.
#pragma once

#include <string_view>

#include "platform/result.h"

namespace platform::store {

/// Copies the access control list ("system.posix_acl_access") and the
/// "user.*" extended attributes, and nothing else, of the open file `from` onto
/// the open file `to`. Errors: "listxattr SHOWN: cause", "getxattr SHOWN:
/// cause", "setxattr SHOWN: cause".
Result<void> copyAttributes(int from, int to, std::string_view shown);

}  // namespace platform::store
