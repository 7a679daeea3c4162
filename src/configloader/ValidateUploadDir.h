// The check of a typed upload folder, and its absolute form.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace configloader {

using platform::Error;
using platform::Result;

/// Requires the path (links followed) to be a directory and returns its
/// absolute, lexically cleaned form. Error: "stat PATH: cause", or one naming both
/// folders where the cleaned form names another (".." after a symbolic link).
Result<std::string> ValidateUploadDir(std::string_view path);

}  // namespace configloader
