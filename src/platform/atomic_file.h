#pragma once

#include <string_view>

#include "platform/result.h"

namespace platform {

/// Replaces the file at `path` with `bytes` so that it holds either the old
/// or the new content, never a mix: a symbolic link at `path` is resolved to
/// its target (a dangling one names the file to create); the bytes go to a
/// new file beside the target, unnamed until it is complete where the file
/// system allows, which is flushed to disk and put in the target's place.
/// A new file gets mode 0600 (as masked by the umask); an existing one keeps
/// its owner, group and mode. On any failure the new file is removed and the
/// old one is left byte for byte; a file-size limit is such a failure, never
/// the end of the process. Where the folder or the old owner refuses a new
/// file but the old file may be written, the bytes are written into the old
/// file itself instead, from its start, and the rest cut off. Errors read
/// "OP PATH: cause" with the path as given, or with the folder when making a
/// new file beside an existing one failed.
Error writeFileAtomically(std::string_view path, std::string_view bytes);

}  // namespace platform
