// The access control list and extended attributes a replaced file carries over.
#pragma once

#include <string_view>

#include "platform/result.h"

namespace platform::store {

/// Copies the ACL ("system.posix_acl_access") and the "user.*" extended
/// attributes, nothing else, of the open file `from` onto `to`. Error: "OP SHOWN: cause".
Result<void> copyAttributes(int from, int to, std::string_view shown);

}  // namespace platform::store
