#pragma once

#include <string>
#include <string_view>

#include "configloader/result.h"

namespace configloader {

/// The working directory: PWD when it is absolute and names the same
/// directory as ".", otherwise the system's. Error "Invalid path" when
/// neither can be had.
Result<std::string> workingDirectory();

/// Requires the path (links followed) to be a directory and returns its
/// absolute, lexically cleaned form, relative paths taken from the working
/// directory. A failed lookup returns "stat PATH: cause".
Result<std::string> ValidateUploadDir(std::string_view path);

}  // namespace configloader
