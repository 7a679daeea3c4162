#include "platform/fs.h"

#include <string.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/fd.h"
#include "platform/path.h"

namespace platform {

namespace {

/// The system's description of `errnum` in lower case, such as "file exists".
std::string errnoCause(int errnum) {
  const char* description = strerrordesc_np(errnum);
  std::string cause = description != nullptr ? description : strerror(errnum);
  for (char& c : cause) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return cause;
}

/// Runs stat or lstat on the path; errors read "OP PATH: cause".
Result<struct stat> lookUp(std::string_view op, std::string_view path,
                           int (*call)(const char*, struct stat*)) {
  if (holdsNul(path)) {
    return {{}, fsError(op, path, EINVAL)};
  }
  const std::string owned(path);
  Result<struct stat> result;
  if (retryOnInterrupt([&] { return call(owned.c_str(), &result.value); }) != 0) {
    const int errnum = errno;
    return {{}, fsError(op, path, errnum)};
  }
  return result;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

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

Error fsError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoCause(errnum);
  return text;
}

bool holdsNul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

Result<struct stat> statPath(std::string_view path) {
  return lookUp("stat", path, &::stat);
}

Result<struct stat> lstatPath(std::string_view path) {
  return lookUp("lstat", path, &::lstat);
}

Error makeDirectory(std::string_view path, mode_t mode, int* errnoOut) {
  int errnum = EINVAL;
  if (!holdsNul(path)) {
    const std::string owned(path);
    errnum = retryOnInterrupt([&] { return ::mkdir(owned.c_str(), mode); }) == 0 ? 0 : errno;
  }
  if (errnoOut != nullptr) {
    *errnoOut = errnum;
  }
  return errnum == 0 ? Error() : fsError("mkdir", path, errnum);
}

const char* getEnv(const char* name) {
  return std::getenv(name);
}

Result<std::string> workingDirectory() {
  if (std::optional<std::string> pwd = workingDirectoryFromPwd()) {
    return {std::move(*pwd), {}};
  }
  const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (cwd == nullptr) {
    const int errnum = errno;
    return {{}, Error("getcwd: " + errnoCause(errnum))};
  }
  return {std::string(cwd.get()), {}};
}

}  // namespace platform
