// The write of new bytes into an existing file itself, where it may not be replaced.
#include "platform/in_place_write.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"

namespace platform {

namespace {

/// A write of `size` bytes from the start of a file exceeds the process's
/// file-size limit. The kernel would write up to the limit and only then fail,
/// over the old bytes; asked first, the old file stays whole.
bool exceedsFileSizeLimit(std::size_t size) {
  rlimit limit{};
  return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
         size > limit.rlim_cur;
}

}  // namespace

Error notARegularFile(std::string_view shown) {
  return Error("open", shown, "not a regular file");
}

// The new bytes go over the old ones from the start and the rest is cut off
// only after they are all written, rather than the file being emptied first: a
// write that fails at once (a full disk, a size limit) then leaves the old
// content, and no failure leaves an empty file. A kill during the write leaves
// the new bytes written so far followed by the rest of the old ones.
Result<void> writeInPlace(std::string_view shown, const std::string& target,
                          std::string_view bytes) {
  Fd fd(
      retryOnInterrupt([&] { return ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd.valid()) {
    return Error("open", shown, errno);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return Error("stat", shown, errno);
  }
  if (!S_ISREG(status.st_mode)) {
    return notARegularFile(shown);
  }
  if (exceedsFileSizeLimit(bytes.size())) {
    return Error("write", shown, EFBIG);
  }
  if (Result<void> written = writeAll(fd.get(), bytes, shown); !written) {
    return written;
  }
  if (retryOnInterrupt([&] { return ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())); }) !=
      0) {
    return Error("truncate", shown, errno);
  }
  if (retryOnInterrupt([&] { return ::fsync(fd.get()); }) != 0) {
    return Error("fsync", shown, errno);
  }
  return fd.close(shown);
}

}  // namespace platform
