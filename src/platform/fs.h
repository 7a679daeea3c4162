// File-system lookups and changes with their errors, and the working directory.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

/// Whether the two are the same file: the same device and inode.
bool sameFile(const struct stat& a, const struct stat& b);

/// Whether the path holds a NUL byte. Every operation here refuses such a
/// path with EINVAL ("OP PATH: invalid argument").
bool holdsNul(std::string_view path);

/// The kind of file of `mode` as an error names it: "a regular file", "a
/// folder", "a FIFO", "a character device", "a block device", "a socket", "a
/// symbolic link", or "a file of unknown kind".
const char* fileKind(mode_t mode);

/// Looks the path up, following symbolic links. Error: "stat PATH: cause".
Result<struct stat> statPath(std::string_view path);

/// Looks the path itself up, not following a link. Error: "lstat PATH: cause".
Result<struct stat> lstatPath(std::string_view path);

/// The target a symbolic link holds, as text. Error: "readlink PATH: cause".
Result<std::string> readLink(std::string_view path);

/// The absolute path of the file the path names, every symbolic link, "."
/// and ".." resolved by the system. Error: "realpath PATH: cause".
Result<std::string> realPath(std::string_view path);

/// Creates one directory with `mode` (as masked by the umask), retrying when
/// interrupted. Error: "mkdir PATH: cause", its errnum() EEXIST when
/// something is already there.
Result<void> makeDirectory(std::string_view path, mode_t mode);

/// The process's working directory: PWD when it is absolute, not under
/// /proc, and names the same directory as ".", so a directory reached through
/// a symbolic link keeps the link's name; else the system's. Error: "getcwd:
/// cause".
Result<std::string> workingDirectory();

}  // namespace platform
