// The store's replacement of a file: the old content or the new, never a mix.
#pragma once

#include <string_view>

#include "platform/result.h"

namespace platform {

/// Replaces the file at `path` (a symbolic link resolved to its target, a
/// dangling one naming the file to create) with `bytes`: the file holds the
/// old content or the new, and on any failure, a file-size limit included,
/// the old one is left byte for byte and no other file stays behind (but for
/// a kill between link and rename, see the .cpp). Only folders, files and
/// links that OwnerRule allows are written through. A new file gets mode 0600
/// (as masked by the umask); an existing one keeps its owner, group, mode,
/// access control list and user attributes. Temporary files that killed
/// stores left beside the file are removed first. Where the folder or the old
/// owner refuses a new file but the file itself may be written, it is written
/// in place (see writeInPlace). Errors read "OP PATH: cause", naming `path`,
/// the folder when a new file beside an existing one could not be made or the
/// folder could not be flushed, the folder, file or link an owner was refused
/// for; a temporary file that could not be removed is named after the error.
Result<void> writeFileAtomically(std::string_view path, std::string_view bytes);

}  // namespace platform
