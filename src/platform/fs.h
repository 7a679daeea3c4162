#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

/// "OP PATH: cause", the cause being the system's text for `errnum` in lower
/// case (for example "mkdir /x: file exists").
Error fsError(std::string_view op, std::string_view path, int errnum);

/// Whether the path holds a NUL byte. The system would read such a path only
/// up to the NUL and act on another file, so every operation refuses it with
/// EINVAL, the system's own answer to a name it cannot take.
bool holdsNul(std::string_view path);

/// Looks the path up, following symbolic links. Error: "stat PATH: cause".
Result<struct stat> statPath(std::string_view path);

/// Looks the path itself up, not following a link. Error: "lstat PATH: cause".
Result<struct stat> lstatPath(std::string_view path);

/// Creates one directory with `mode` (as masked by the umask), retrying when
/// interrupted. Error: "mkdir PATH: cause"; errnoOut receives the errno.
Error makeDirectory(std::string_view path, mode_t mode, int* errnoOut = nullptr);

/// The value of an environment variable, or nullptr when it is unset.
const char* getEnv(const char* name);

/// The process's working directory: PWD when it is absolute and names the
/// same directory as ".", so a directory reached through a symbolic link
/// keeps the link's name; else the system's. Error: "getcwd: cause".
Result<std::string> workingDirectory();

}  // namespace platform
