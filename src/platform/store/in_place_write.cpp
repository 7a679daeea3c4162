// The write of new bytes into an existing file itself, where it may not be replaced.
#include "platform/store/in_place_write.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/signals.h"

// A kill -9 (or a crash) between the first write and the end of the flush
// leaves the new bytes written so far over the old ones; other signals are held
// back then, and any failure puts the old bytes back.

namespace platform::store {

namespace {

/// A write of `size` bytes from the start exceeds the file-size limit: the kernel
/// would write up to it over the old bytes and only then fail.
bool exceedsFileSizeLimit(std::size_t size) {
  rlimit limit{};
  return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
         size > limit.rlim_cur;
}

/// Reserves the blocks of the file's first `size` bytes, without changing its
/// length, so that writing them cannot run out of space.
Result<void> reserve(int fd, std::size_t size, std::string_view shown) {
  if (size == 0 || retryOnInterrupt([&] {
                     return ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
                   }) == 0) {
    return {};
  }
  const int errnum = errno;
  if (errnum == EOPNOTSUPP || errnum == ENOSYS) {
    // Unreserved, a full disk would stop the write half-way, over the old content.
    return Error("fallocate", shown, EOPNOTSUPP)
        .suffixed(" (the file is not written in place where its space cannot be reserved)");
  }
  return Error("fallocate", shown, errnum);
}

/// Writes `bytes` over the file from its start, cuts it to their length where
/// it is longer, and flushes it.
Result<void> overwrite(int fd, std::string_view bytes, std::string_view shown) {
  Result<void> written = writeAllAt(fd, bytes, 0, shown);
  struct stat status {};
  if (written &&
      (::fstat(fd, &status) != 0 || static_cast<std::size_t>(status.st_size) != bytes.size()) &&
      retryOnInterrupt([&] { return ::ftruncate(fd, static_cast<off_t>(bytes.size())); }) != 0) {
    written = Error("truncate", shown, errno);
  }
  if (written && retryOnInterrupt([&] { return ::fsync(fd); }) != 0) {
    written = Error("fsync", shown, errno);
  }
  return written;
}

}  // namespace

// The file keeps its owner, group, mode and attributes; space is reserved and
// the old content read first, so that a failure before the first write leaves it.
Result<void> writeInPlace(std::string_view shown, int folder, const std::string& name,
                          const std::string& target, std::string_view bytes,
                          const OwnerRule& rule) {
  // Read as well as written, so that the old content can be put back.
  TRY_ASSIGN(OpenFile file, openRegularFile(folder, name, O_RDWR | O_NOFOLLOW, shown));
  const int fd = file.fd.get();
  // Checked again on what was opened: the name may name another file by now.
  TRY(rule.checkFile(target, file.status));
  if (exceedsFileSizeLimit(bytes.size())) {
    return Error("write", shown, EFBIG);
  }
  TRY_ASSIGN(const std::string old, readAll(fd, shown));
  TRY(reserve(fd, bytes.size(), shown));
  // Cleared before the token is written; only the owner (or root) may, and
  // another user's file that this user may write keeps what its owner gave it.
  const mode_t mode = file.status.st_mode & 07777;
  const uid_t user = ::geteuid();
  if (keptPermissionBits(mode) != mode && (user == 0 || user == file.status.st_uid) &&
      retryOnInterrupt([&] { return ::fchmod(fd, keptPermissionBits(mode)); }) != 0) {
    return Error("chmod", shown, errno);
  }
  const HeldSignals held;
  if (Result<void> written = overwrite(fd, bytes, shown); !written) {
    // The file's length may be the new one or the old one by now.
    if (Result<void> back = overwrite(fd, old, shown); !back) {
      return written.error().suffixed("; putting the old content back failed (" +
                                      back.error().message() + "), so the file is damaged");
    }
    return written;
  }
  return file.fd.close(shown);
}

}  // namespace platform::store
