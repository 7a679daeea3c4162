// The check of a typed upload folder, and its absolute form.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace configloader {

using platform::Error;
using platform::Result;

/// Requires the path (links followed) to be a directory and returns its
/// absolute, lexically cleaned form, relative paths taken from the working
/// directory. A failed lookup returns "stat PATH: cause". A path whose
/// cleaned form names another folder (".." after a symbolic link) is refused
/// with an error naming both folders.
Result<std::string> ValidateUploadDir(std::string_view path);

}  // namespace configloader
