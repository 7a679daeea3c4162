// The store's replacement of a file: the old content or the new, never a mix.
#pragma once

#include <string_view>

#include "platform/result.h"

namespace platform::store {

/// Replaces the file at `path` (links followed as OwnerRule allows) with
/// `bytes`: the old content or the new, a failure leaving the old one and nothing
/// else behind; where no new file may be made it is written in place. It keeps
/// its owner, group, ACL, user attributes and all permission bits but those for
/// others; a new one gets 0600. Error: "OP PATH: cause".
Result<void> writeFileAtomically(std::string_view path, std::string_view bytes);

}  // namespace platform::store
