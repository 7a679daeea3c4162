// The write of new bytes into an existing file itself, where it may not be replaced.
#pragma once

#include <string>
#include <string_view>

#include "platform/store/owner_rule.h"
#include "platform/result.h"

namespace platform::store {

/// Writes `bytes` over the regular file `name` of the open `folder` (path
/// `target`, a link not followed, its owner as `rule` allows), cut to size and
/// flushed; a failure leaves the old content or puts it back. Errors: "OP
/// SHOWN: cause"; where the old content cannot be put back, "ERROR; putting the
/// old content back failed (ERROR), so the file is damaged".
Result<void> writeInPlace(std::string_view shown, int folder, const std::string& name,
                          const std::string& target, std::string_view bytes, const OwnerRule& rule);

/// The error for a file that is there but no regular file.
Error notARegularFile(std::string_view shown);

}  // namespace platform::store
