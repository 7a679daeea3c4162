#pragma once

#include <cerrno>
#include <string_view>

namespace platform {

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

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release();
  /// Closes the descriptor; returns the errno of a failed close, else 0.
  int close();

 private:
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

/// Writes all bytes to `fd`, repeating partial and interrupted writes.
/// Returns 0, or the errno of the write that failed (EIO for a write that
/// took nothing).
[[nodiscard]] int writeAll(int fd, std::string_view bytes);

}  // namespace platform
