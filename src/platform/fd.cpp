// The owner of a file descriptor and writeAll.
#include "platform/fd.h"

#include <unistd.h>

#include <cstddef>

namespace platform {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  reset();
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset() {
  if (fd_ >= 0) {
    ::close(release());
  }
}

Result<void> Fd::close(std::string_view path) {
  if (fd_ < 0) {
    return {};
  }
  // Linux releases the descriptor even when close fails, so it is never
  // closed a second time, not even after EINTR.
  if (::close(release()) != 0) {
    return Error("close", path, errno);
  }
  return {};
}

Result<void> writeAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    const ssize_t written =
        retryOnInterrupt([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (written < 0) {
      return Error("write", path, errno);
    }
    if (written == 0) {
      return Error("write", path, EIO);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace platform
