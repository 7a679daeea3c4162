// The store's replacement of a file: the old content or the new, never a mix.
#pragma once

#include <string_view>

#include "platform/result.h"

namespace platform::store {

/// Replaces the file at `path` (links followed as OwnerRule allows) with
/// `bytes`: the file holds the old content or the new, and a failure leaves the
/// old one byte for byte and nothing else behind, but where no new file may be
/// made it is written in place (writeInPlace). It keeps its owner, group, ACL,
/// user attributes and permission bits but those for others; a new one gets
/// 0600 and, made by root, its folder's owner and group. A file that another
/// store made meanwhile is replaced. Error: "OP PATH: cause".
Result<void> writeFileAtomically(std::string_view path, std::string_view bytes);

}  // namespace platform::store
