// The owner of a file descriptor, writeAll and writeAllAt.
#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>

namespace platform {

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

Result<void> Fd::close(std::string_view path) {
  // Linux releases the descriptor even when close fails, so it is never
  // closed a second time, not even after EINTR.
  if (fd_ >= 0 && ::close(release()) != 0) {
    return Error("close", path, errno);
  }
  return {};
}

namespace {

/// Writes all the bytes with write(), or with pwrite() from `offset` where given.
Result<void> writeInFull(int fd, std::string_view bytes, std::optional<off_t> offset,
                         std::string_view path) {
  for (std::size_t done = 0; done < bytes.size();) {
    const std::string_view rest = bytes.substr(done);
    const ssize_t written = retryOnInterrupt([&] {
      return offset ? ::pwrite(fd, rest.data(), rest.size(), *offset + static_cast<off_t>(done))
                    : ::write(fd, rest.data(), rest.size());
    });
    if (written <= 0) {
      // A write that took nothing would be repeated for ever.
      return Error("write", path, written == 0 ? EIO : errno);
    }
    done += static_cast<std::size_t>(written);
  }
  return {};
}

}  // namespace

Result<void> writeAll(int fd, std::string_view bytes, std::string_view path) {
  return writeInFull(fd, bytes, std::nullopt, path);
}

Result<void> writeAllAt(int fd, std::string_view bytes, off_t offset, std::string_view path) {
  return writeInFull(fd, bytes, offset, path);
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
