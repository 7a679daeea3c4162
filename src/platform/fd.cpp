// The owner of a file descriptor, writeAll and writeAllAt.
#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

namespace {

/// Repeats `writeSome(data, size, done)`, a write of the bytes from the
/// `done`th on, until all are written.
template <typename WriteSome>
Result<void> writeInFull(std::string_view bytes, std::string_view path, WriteSome writeSome) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written =
        retryOnInterrupt([&] { return writeSome(bytes.data() + done, bytes.size() - done, done); });
    if (written < 0) {
      return Error("write", path, errno);
    }
    if (written == 0) {
      return Error("write", path, EIO);
    }
    done += static_cast<std::size_t>(written);
  }
  return {};
}

}  // namespace

Result<void> writeAll(int fd, std::string_view bytes, std::string_view path) {
  return writeInFull(bytes, path, [&](const char* data, std::size_t size, std::size_t) {
    return ::write(fd, data, size);
  });
}

Result<void> writeAllAt(int fd, std::string_view bytes, off_t offset, std::string_view path) {
  return writeInFull(bytes, path, [&](const char* data, std::size_t size, std::size_t done) {
    return ::pwrite(fd, data, size, offset + static_cast<off_t>(done));
  });
}

Result<void> canOpenAnotherFile() {
  constexpr const char* kAnyFile = "/dev/null";
  const Fd fd(::open(kAnyFile, O_RDONLY | O_CLOEXEC));
  if (!fd.valid() && (errno == EMFILE || errno == ENFILE)) {
    return Error("open", kAnyFile, errno);
  }
  return {};
}

}  // namespace platform
