#include "configloader/ValidateUploadDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "configloader/path.h"
#include "configloader/posix_fs.h"

namespace configloader {

namespace {

constexpr std::string_view kInvalidPathError = "Invalid path";

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// PWD, when it is absolute and names the directory we are in; a working
/// directory reached through a symbolic link keeps the link's name this way.
std::optional<std::string> workingDirectoryFromPwd() {
  const char* pwd = getEnv("PWD");
  if (pwd == nullptr || !isAbsolutePath(pwd)) {
    return std::nullopt;
  }
  const Result<struct stat> dot = statPath(".");
  const Result<struct stat> named = statPath(pwd);
  if (!dot.error.empty() || !named.error.empty() || !sameFile(dot.value, named.value)) {
    return std::nullopt;
  }
  return std::string(pwd);
}

}  // namespace

Result<std::string> workingDirectory() {
  if (std::optional<std::string> pwd = workingDirectoryFromPwd()) {
    return {std::move(*pwd), {}};
  }
  const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (cwd == nullptr) {
    return {{}, Error(kInvalidPathError)};
  }
  return {std::string(cwd.get()), {}};
}

Result<std::string> ValidateUploadDir(std::string_view path) {
  const Result<struct stat> status = statPath(path);
  if (!status.error.empty()) {
    return {{}, status.error};
  }
  if (!S_ISDIR(status.value.st_mode)) {
    return {{}, "The upload directory " + std::string(path) + " is not a directory"};
  }
  if (isAbsolutePath(path)) {
    return {cleanPath(path), {}};
  }
  const Result<std::string> base = workingDirectory();
  if (!base.error.empty()) {
    return {{}, base.error};
  }
  return {joinPath(base.value, path), {}};
}

}  // namespace configloader
