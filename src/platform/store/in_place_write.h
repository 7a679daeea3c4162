// The write of new bytes into an existing file itself, where it may not be replaced.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/store/owner_rule.h"

namespace platform::store {

/// The permission bits a file that holds the token keeps of `mode`: all but
/// those for others (the owner's, the group's, set-ID and sticky bits).
constexpr mode_t keptPermissionBits(mode_t mode) {
  return mode & 07770;
}

/// Writes `bytes` over the regular file `name` of the open `folder` (path
/// `target`, owned as `rule` allows), its bits for others cleared first; a failure
/// puts the old content back. Errors: "OP SHOWN: cause", or "ERROR; putting the
/// old content back failed (ERROR), so the file is damaged".
Result<void> writeInPlace(std::string_view shown, int folder, const std::string& name,
                          const std::string& target, std::string_view bytes, const OwnerRule& rule);

}  // namespace platform::store
