// The write of new bytes into an existing file itself, where it may not be replaced.
#pragma once

#include <string>
#include <string_view>

#include "platform/owner_rule.h"
#include "platform/result.h"

namespace platform {

/// Writes `bytes` into the regular file `name` of the open `folder` (not
/// following a link; its path is `target`), from its start, cuts off the rest
/// and flushes it to disk; the file keeps its owner, group, mode and
/// attributes. The file is refused unless `rule` allows its owner. The space
/// of the new content is reserved first, and the old content kept: a failure
/// before the first write leaves the file untouched, and a failed write,
/// truncation or flush puts the old content back. Errors read "OP SHOWN:
/// cause", `shown` being the path the caller names: "open SHOWN: not a
/// regular file" for anything else; "fallocate SHOWN: operation not supported
/// (the file is not written in place where its space cannot be reserved)"
/// where the file system cannot reserve space; and when even the old content
/// cannot be put back, "ERROR; putting the old content back failed (ERROR),
/// so the file is damaged".
Result<void> writeInPlace(std::string_view shown, int folder, const std::string& name,
                          const std::string& target, std::string_view bytes, const OwnerRule& rule);

/// The error for a file that is there but no regular file.
Error notARegularFile(std::string_view shown);

}  // namespace platform
