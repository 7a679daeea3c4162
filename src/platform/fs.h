// File-system lookups and changes with their errors, and the working directory.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/result.h"

namespace platform {

/// Whether the two are the same file: the same device and inode.
bool sameFile(const struct stat& a, const struct stat& b);

/// Whether the path holds a NUL byte. Every operation here refuses such a
/// path with EINVAL ("OP PATH: invalid argument").
bool holdsNul(std::string_view path);

/// The kind of file of `mode` as an error names it ("a folder", "a FIFO",
/// ...), or "a file of unknown kind".
const char* fileKind(mode_t mode);

/// An open regular file and its status when it was opened.
struct OpenFile {
  Fd fd;
  struct stat status;
};

/// Opens the regular file `name` in the open folder `folder` (or AT_FDCWD) with
/// `flags`, never waiting for a FIFO's writer nor taking a terminal. Errors:
/// "open SHOWN: cause", "stat SHOWN: cause", notARegularFile(SHOWN).
Result<OpenFile> openRegularFile(int folder, std::string_view name, int flags,
                                 std::string_view shown);

/// The whole content of the open file `fd`, read from its start whatever its
/// position. Error: "read SHOWN: cause".
Result<std::string> readAll(int fd, std::string_view shown);

/// The error for a file that is there but no regular file: "open SHOWN: not a
/// regular file".
Error notARegularFile(std::string_view shown);

/// Looks the path up, following symbolic links. Error: "stat PATH: cause".
Result<struct stat> statPath(std::string_view path);

/// The absolute path of the file the path names, every symbolic link, "."
/// and ".." resolved by the system. Error: "realpath PATH: cause".
Result<std::string> realPath(std::string_view path);

/// The working directory: PWD where it is absolute, not under /proc, and names
/// ".", so that a link's name is kept; else the system's. Error: "getcwd: cause".
Result<std::string> workingDirectory();

}  // namespace platform
