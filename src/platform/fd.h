// The owner of a file descriptor, the retry of interrupted calls, writeAll and writeAllAt.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace platform {

/// Owns a file descriptor, closed unchecked on destruction; close() checks.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(-1); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  /// Closes the descriptor, if any. Error: "close PATH: cause".
  Result<void> close(std::string_view path);

 private:
  /// Closes the descriptor held, ignoring the result, and holds `fd` instead.
  void reset(int fd) noexcept;

  int fd_ = -1;
};

/// Repeats a system call while it fails with EINTR; returns its last result.
template <typename Call>
auto retryOnInterrupt(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

/// Whether one more file can be opened now. Error: "open /dev/null: too many open
/// files" (EMFILE, or ENFILE); any other failure of that open counts as success.
Result<void> canOpenAnotherFile();

/// Writes all bytes to `fd`, repeating partial and interrupted writes. Error:
/// "write PATH: cause"; a write that took nothing counts as an input/output error.
Result<void> writeAll(int fd, std::string_view bytes, std::string_view path);

/// Writes all bytes to `fd` from the position `offset` on, as writeAll does.
Result<void> writeAllAt(int fd, std::string_view bytes, off_t offset, std::string_view path);

}  // namespace platform
