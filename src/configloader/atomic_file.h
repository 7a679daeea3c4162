#pragma once

#include <string_view>

#include "platform/result.h"

namespace configloader {

using platform::Error;
using platform::Result;

/// Replaces the file at `path` with `bytes` so that it holds either the old
/// or the new content, never a mix: a symbolic link at `path` is resolved to
/// its target (a dangling one names the file to create); the bytes go to a
/// new file beside the target, which is flushed to disk and renamed over it.
/// A new file gets mode 0600 (as masked by the umask), an existing one keeps
/// its mode. On any failure the new file is removed and the old one is left
/// byte for byte. Errors read "OP PATH: cause" with the path as given.
Error writeFileAtomically(std::string_view path, std::string_view bytes);

}  // namespace configloader
