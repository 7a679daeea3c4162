// The write of new bytes into an existing file itself, where it may not be replaced.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

/// Writes `bytes` into the regular file at `target` (not following a link)
/// from its start, cuts off the rest after, and flushes it to disk; the file
/// keeps its owner, group and mode. A write beyond the file-size limit fails
/// before a byte is written. Errors read "OP SHOWN: cause", `shown` being the
/// path the caller names; "open SHOWN: not a regular file" for anything else.
Result<void> writeInPlace(std::string_view shown, const std::string& target,
                          std::string_view bytes);

/// The error for a file that is there but no regular file.
Error notARegularFile(std::string_view shown);

}  // namespace platform
