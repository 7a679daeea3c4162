#include "configloader/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <string>

#include "platform/fd.h"
#include "platform/fs.h"

namespace configloader {

using platform::Fd;
using platform::fsError;
using platform::retryOnInterrupt;
using platform::writeAll;

namespace {

/// Linux gives up on a path after this many symbolic links; so do we.
constexpr int kMaxLinkHops = 40;
/// Attempts at finding an unused name for the new file.
constexpr int kMaxTempNameAttempts = 100;
constexpr mode_t kNewFileMode = 0600;
constexpr mode_t kPermissionBits = 07777;

/// The file a write to `path` lands in, with its status when it exists.
struct Target {
  std::string path;
  std::optional<struct stat> status;
};

/// Everything before the last "/" of a path, "." when there is none.
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

/// The target a link names. A relative target counts from the link's folder;
/// it is joined by text but not cleaned, because ".." after a linked folder
/// must be left to the kernel.
std::string linkedPath(const std::string& link, const std::string& target) {
  if (!target.empty() && target.front() == '/') {
    return target;
  }
  const std::size_t slash = link.rfind('/');
  return slash == std::string::npos ? target : link.substr(0, slash + 1) + target;
}

/// Reads a symbolic link; returns the errno in `errnum` on failure.
std::string readLink(const std::string& link, int& errnum) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0) {
      errnum = errno;
      return {};
    }
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      errnum = 0;
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

/// Follows symbolic links from `path` to the file a write would land in. The
/// errors are those an opening of the path would have given.
Result<Target> resolveTarget(std::string_view path) {
  std::string current(path);
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat status {};
    if (retryOnInterrupt([&] { return ::lstat(current.c_str(), &status); }) != 0) {
      const int errnum = errno;
      if (errnum == ENOENT) {
        // Nothing there, or a dangling link: this is the file to create. A
        // missing folder shows up when the new file is opened.
        return {{current, std::nullopt}, {}};
      }
      return {{}, fsError("open", path, errnum)};
    }
    if (!S_ISLNK(status.st_mode)) {
      if (S_ISDIR(status.st_mode)) {
        return {{}, fsError("open", path, EISDIR)};
      }
      return {{current, status}, {}};
    }
    int errnum = 0;
    const std::string linkTarget = readLink(current, errnum);
    if (errnum != 0) {
      return {{}, fsError("open", path, errnum)};
    }
    current = linkedPath(current, linkTarget);
  }
  return {{}, fsError("open", path, ELOOP)};
}

std::string randomSuffix() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> digit(0, 15);
  std::string suffix;
  for (int i = 0; i < 12; ++i) {
    suffix += "0123456789abcdef"[digit(device)];
  }
  return suffix;
}

/// A new file beside the target that is removed again unless it was renamed.
class NewFile {
 public:
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() {
    fd_.close();
    if (!path_.empty()) {
      ::unlink(path_.c_str());
    }
  }

  /// Creates a file of a fresh name next to `target` with mode 0600 (as
  /// masked by the umask); returns the errno of the failure, else 0.
  int create(const std::string& target) {
    for (int attempt = 0; attempt < kMaxTempNameAttempts; ++attempt) {
      std::string candidate = target + "." + randomSuffix() + ".tmp";
      const int fd = retryOnInterrupt([&] {
        return ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
      });
      if (fd >= 0) {
        fd_ = Fd(fd);
        path_ = std::move(candidate);
        return 0;
      }
      if (errno != EEXIST) {
        return errno;
      }
    }
    return EEXIST;
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  /// Closes the descriptor; returns the errno of a failed close, else 0.
  int close() { return fd_.close(); }
  /// After the rename the file is the target and must stay.
  void keep() { path_.clear(); }

 private:
  Fd fd_;
  std::string path_;
};

/// Makes the rename in `folder` durable. File systems that cannot sync a
/// folder (EINVAL) have nothing to make durable.
int syncFolder(const std::string& folder) {
  Fd fd(
      retryOnInterrupt([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) {
    return errno;
  }
  if (retryOnInterrupt([&] { return ::fsync(fd.get()); }) != 0 && errno != EINVAL) {
    return errno;
  }
  return fd.close();
}

/// A file already at the target is replaced only where a write into it would
/// have been allowed: it must be a regular file (a device, a FIFO or a socket
/// would be swapped for a file carrying its permission bits) that the user may
/// write (a file made read-only is not replaced behind the user's back).
Error checkReplaceable(std::string_view path, const Target& target) {
  if (!target.status) {
    return {};
  }
  if (!S_ISREG(target.status->st_mode)) {
    return "open " + std::string(path) + ": not a regular file";
  }
  if (::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) {
    return fsError("open", path, errno);
  }
  return {};
}

}  // namespace

Error writeFileAtomically(std::string_view path, std::string_view bytes) {
  // The system would read the path only up to a NUL byte and write another
  // file; it refuses names it cannot take with EINVAL, and so does this.
  if (path.find('\0') != std::string_view::npos) {
    return fsError("open", path, EINVAL);
  }
  const Result<Target> target = resolveTarget(path);
  if (!target.error.empty()) {
    return target.error;
  }
  if (const Error error = checkReplaceable(path, target.value); !error.empty()) {
    return error;
  }

  NewFile file;
  if (const int errnum = file.create(target.value.path); errnum != 0) {
    return fsError("open", path, errnum);
  }
  if (const int errnum = writeAll(file.fd(), bytes); errnum != 0) {
    return fsError("write", path, errnum);
  }
  if (retryOnInterrupt([&] { return ::fsync(file.fd()); }) != 0) {
    return fsError("fsync", path, errno);
  }
  if (target.value.status) {
    const mode_t mode = target.value.status->st_mode & kPermissionBits;
    if (retryOnInterrupt([&] { return ::fchmod(file.fd(), mode); }) != 0) {
      return fsError("chmod", path, errno);
    }
  }
  if (const int errnum = file.close(); errnum != 0) {
    return fsError("close", path, errnum);
  }
  if (::rename(file.path().c_str(), target.value.path.c_str()) != 0) {
    return fsError("rename", path, errno);
  }
  file.keep();
  // From here on the new content is in place; a failure only means the
  // rename may not yet be on disk, and the caller hears of it.
  if (const int errnum = syncFolder(folderOf(target.value.path)); errnum != 0) {
    return fsError("fsync", path, errnum);
  }
  return {};
}

}  // namespace configloader
