// The check of a typed upload folder, and its absolute form.
#include "configloader/ValidateUploadDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/fs.h"
#include "platform/path.h"

namespace configloader {

using platform::cleanPath;
using platform::isAbsolutePath;
using platform::joinPath;
using platform::statPath;
using platform::workingDirectory;

namespace {

constexpr std::string_view kInvalidPathError = "Invalid path";

}  // namespace

Result<std::string> ValidateUploadDir(std::string_view path) {
  Result<struct stat> status = statPath(path);
  if (!status) {
    return std::move(status).error();
  }
  if (!S_ISDIR(status->st_mode)) {
    return Error("The upload directory " + std::string(path) + " is not a directory");
  }
  if (isAbsolutePath(path)) {
    return cleanPath(path);
  }
  const Result<std::string> base = workingDirectory();
  if (!base) {
    return Error(kInvalidPathError);
  }
  return joinPath(*base, path);
}

}  // namespace configloader
