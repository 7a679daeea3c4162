#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "configloader/result.h"

namespace configloader {

/// Owns a file descriptor; closes it on destruction, ignoring the result.
/// Call close() where the result matters.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  /// Closes the descriptor; returns the errno of a failed close, else 0.
  int close();

 private:
  int fd_ = -1;
};

/// "OP PATH: cause", the cause being the system's text for `errnum` in lower
/// case (for example "mkdir /x: file exists").
Error fsError(std::string_view op, std::string_view path, int errnum);

/// Repeats a system call while it fails with EINTR; returns its last result.
template <typename Call>
auto retryOnInterrupt(Call call) -> decltype(call());

/// Looks the path up, following symbolic links. Error: "stat PATH: cause".
Result<struct stat> statPath(std::string_view path);

/// Looks the path itself up, not following a link. Error: "lstat PATH: cause".
Result<struct stat> lstatPath(std::string_view path);

/// Creates one directory with `mode` (as masked by the umask), retrying when
/// interrupted. Error: "mkdir PATH: cause"; errnoOut receives the errno.
Error makeDirectory(std::string_view path, mode_t mode, int* errnoOut = nullptr);

/// The value of an environment variable, or nullptr when it is unset.
const char* getEnv(const char* name);

}  // namespace configloader

#include <cerrno>

template <typename Call>
auto configloader::retryOnInterrupt(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}
