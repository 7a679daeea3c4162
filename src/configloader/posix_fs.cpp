#include "configloader/posix_fs.h"

#include <string.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace configloader {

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

/// A NUL byte would end the path early when it is handed to the system, so
/// another file would be looked at; the system's own answer to a name it
/// cannot take is "invalid argument", and such a path gets that.
bool holdsNul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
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

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  close();
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int Fd::close() {
  if (fd_ < 0) {
    return 0;
  }
  // Linux releases the descriptor even when close fails, so it is never
  // closed a second time, not even after EINTR.
  const int result = ::close(release());
  return result == 0 ? 0 : errno;
}

Error fsError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoCause(errnum);
  return text;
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

}  // namespace configloader
