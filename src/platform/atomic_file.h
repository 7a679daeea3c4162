// The store's replacement of a file: the old content or the new, never a mix.
#pragma once

#include <string_view>

#include "platform/result.h"

namespace platform {

/// Replaces the file at `path` (a symbolic link resolved to its target, a
/// dangling one naming the file to create) with `bytes`: the file holds the
/// old content or the new, and on any failure, a file-size limit included,
/// the old one is left byte for byte and no other file stays behind. A new
/// file gets mode 0600 (as masked by the umask); an existing one keeps its
/// owner, group and mode. Where the folder or the old owner refuses a new file
/// but the file itself may be written, it is written in place (see
/// writeInPlace). Errors read "OP PATH: cause", naming `path`, or the folder
/// when a new file beside an existing one could not be made.
Result<void> writeFileAtomically(std::string_view path, std::string_view bytes);

}  // namespace platform
