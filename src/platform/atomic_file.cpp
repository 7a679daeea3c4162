#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/hex.h"
#include "platform/signals.h"

// How a kill -9 (or a crash) at each step of a replacement leaves the folder.
// Signals a process dies of but can hold back (SIGTERM, SIGHUP, SIGINT, ...)
// are held back wherever a named temporary file exists, so only SIGKILL and a
// crash can land there.
//
// Unnamed temporary file, the usual way:
//   1. open(folder, O_TMPFILE), write, chown, chmod, fsync: the new file has
//      no name and goes with the process; the folder is as it was.
//   2a. A new target: linkat to the target's name. Before it, as in 1; after
//      it, the complete new file is in place.
//   2b. An existing target: linkat to "NAME.<random>.tmp", then rename over
//      NAME. Between the two calls the complete new file stands beside the old
//      one under the temporary name; no system call can replace a name by an
//      unnamed file at once, so this window is the only one.
//   3. After the rename: NAME holds the new file; only a crash before the
//      folder's fsync may bring the old one back, never a mix.
// Named temporary file, where the file system cannot make unnamed ones:
//   1. open("NAME.<random>.tmp", O_CREAT | O_EXCL) up to the rename: that file
//      stays behind, empty, partly or wholly written.
//   2. The rename, then as 3 above.
// Written in place, where no replacement may be made (see writeInPlace): the
// new bytes go over the old ones from the start and the rest is cut off after,
// so a kill during the write leaves the new bytes written so far followed by
// the rest of the old ones; no other file is made.

namespace platform {

namespace {

/// Linux gives up on a path after this many symbolic links; so do we.
constexpr int kMaxLinkHops = 40;
/// Attempts at finding an unused name for the new file.
constexpr int kMaxTempNameAttempts = 100;
/// Random bytes in a temporary name, written as twice as many hex digits.
constexpr std::size_t kTempNameRandomBytes = 8;
constexpr const char* kTempNameSuffix = ".tmp";
constexpr const char* kProcSelfFd = "/proc/self/fd/";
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

/// "TARGET.<16 random hex digits>.tmp"; the digits come from the kernel's
/// random source. Returns the errno in `errnum` when it cannot be read.
std::string freshTempName(const std::string& target, int& errnum) {
  unsigned char random[kTempNameRandomBytes];
  const ssize_t got = retryOnInterrupt([&] { return ::getrandom(random, sizeof random, 0); });
  if (got != static_cast<ssize_t>(sizeof random)) {
    errnum = got < 0 ? errno : EIO;
    return {};
  }
  errnum = 0;
  std::string name = target + ".";
  for (const unsigned char byte : random) {
    appendHexByte(name, byte, kLowerHexDigits);
  }
  return name + kTempNameSuffix;
}

/// Whether a failure to make, own or link in the new file is a refusal of
/// the folder or of the file's owner, which a write into the file itself may
/// not meet: no permission to add a name to the folder (or, in a sticky
/// folder, to replace one), a read-only mount of the folder, an owner or a
/// group the process may not give (EPERM), or one that has no number in the
/// process's user namespace (EINVAL).
bool isRefusal(int errnum) {
  return errnum == EACCES || errnum == EPERM || errnum == EROFS || errnum == EINVAL;
}

/// What a replacement came to. `refused` says that it was refused as
/// isRefusal() describes before anything in the folder changed.
struct Replacement {
  Error error;
  bool refused = false;
};

/// The new file on its way into the folder. It is opened without a name where
/// the file system allows, so that it goes with the process when anything
/// stops the replacement; where it has a name, that name is removed again
/// unless the file became the target.
class NewFile {
 public:
  NewFile() = default;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile() {
    fd_.close();
    if (!name_.empty()) {
      ::unlink(name_.c_str());
    }
  }

  /// Opens a file without a name in `folder`, mode 0600 (as masked by the
  /// umask). Returns 0, EOPNOTSUPP where the file system or the system cannot
  /// make one, or the errno of another failure.
  int createUnnamed(const std::string& folder) {
    // The unnamed file is given its name through its entry in /proc; without
    // /proc only a privileged process could, so such a system gets a named one.
    if (::access(kProcSelfFd, X_OK) != 0) {
      return EOPNOTSUPP;
    }
    fd_ = Fd(retryOnInterrupt(
        [&] { return ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode); }));
    if (fd_.valid()) {
      return 0;
    }
    // EISDIR and EINVAL come from kernels that do not know O_TMPFILE.
    const int errnum = errno;
    return errnum == EISDIR || errnum == EINVAL ? EOPNOTSUPP : errnum;
  }

  /// Creates a file of a fresh name beside `target`, mode 0600 (as masked by
  /// the umask); returns the errno of the failure, else 0.
  int createNamed(const std::string& target) {
    for (int attempt = 0; attempt < kMaxTempNameAttempts; ++attempt) {
      int errnum = 0;
      std::string candidate = freshTempName(target, errnum);
      if (errnum != 0) {
        return errnum;
      }
      fd_ = Fd(retryOnInterrupt([&] {
        return ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
      }));
      if (fd_.valid()) {
        name_ = std::move(candidate);
        return 0;
      }
      if (errno != EEXIST) {
        return errno;
      }
    }
    return EEXIST;
  }

  /// Gives the unnamed file the name `name`, which must be free; returns the
  /// errno of the failure, else 0.
  int linkAs(const std::string& name) {
    const std::string self = kProcSelfFd + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return errno;
    }
    return 0;
  }

  /// Gives the unnamed file a fresh name beside `target`, which it then keeps
  /// until it is renamed or removed; returns the errno of the failure, else 0.
  int linkBeside(const std::string& target) {
    for (int attempt = 0; attempt < kMaxTempNameAttempts; ++attempt) {
      int errnum = 0;
      std::string candidate = freshTempName(target, errnum);
      if (errnum == 0) {
        errnum = linkAs(candidate);
      }
      if (errnum == 0) {
        name_ = std::move(candidate);
        return 0;
      }
      if (errnum != EEXIST) {
        return errnum;
      }
    }
    return EEXIST;
  }

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] bool named() const { return !name_.empty(); }
  [[nodiscard]] const std::string& name() const { return name_; }
  /// Closes the descriptor; returns the errno of a failed close, else 0.
  int close() { return fd_.close(); }
  /// After the rename the file is the target and must stay.
  void keep() { name_.clear(); }

 private:
  Fd fd_;
  std::string name_;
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

/// Gives the new file the old one's owner, group and permission bits. The
/// owner goes first, because a change of owner clears the set-user-ID and
/// set-group-ID bits. Returns the failure as a Replacement.
Replacement takeOverOwnerAndMode(std::string_view path, int fd, const struct stat& old) {
  struct stat mine {};
  if (::fstat(fd, &mine) != 0) {
    return {fsError("stat", path, errno)};
  }
  if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
      retryOnInterrupt([&] { return ::fchown(fd, old.st_uid, old.st_gid); }) != 0) {
    const int errnum = errno;
    return {fsError("chown", path, errnum), isRefusal(errnum)};
  }
  if (retryOnInterrupt([&] { return ::fchmod(fd, old.st_mode & kPermissionBits); }) != 0) {
    return {fsError("chmod", path, errno)};
  }
  return {};
}

/// Writes the bytes to a new file beside the target and puts it in the
/// target's place, as the table at the top describes.
Replacement replace(std::string_view path, const Target& target, std::string_view bytes) {
  const std::string folder = folderOf(target.path);
  // Declared before the file, so that signals stay held back until its
  // temporary name, if any, is gone.
  std::optional<HeldSignals> held;
  NewFile file;
  int errnum = file.createUnnamed(folder);
  if (errnum == EOPNOTSUPP) {
    held.emplace();
    errnum = file.createNamed(target.path);
  }
  if (errnum != 0) {
    if (!target.status) {
      return {fsError("open", path, errnum)};
    }
    // The file is there; what failed is making another one in its folder.
    return {fsError("open", folder, errnum), isRefusal(errnum)};
  }
  if (const int written = writeAll(file.fd(), bytes); written != 0) {
    return {fsError("write", path, written)};
  }
  if (target.status) {
    if (Replacement taken = takeOverOwnerAndMode(path, file.fd(), *target.status);
        !taken.error.empty()) {
      return taken;
    }
  }
  if (retryOnInterrupt([&] { return ::fsync(file.fd()); }) != 0) {
    return {fsError("fsync", path, errno)};
  }
  if (!file.named()) {
    held.emplace();
    if (!target.status) {
      // Linked straight to the target's name, the file appears complete or
      // not at all, and no other name is ever made.
      if (const int linked = file.linkAs(target.path); linked != 0) {
        return {fsError("link", path, linked)};
      }
      if (const int closed = file.close(); closed != 0) {
        return {fsError("close", path, closed)};
      }
      return {};
    }
    if (const int linked = file.linkBeside(target.path); linked != 0) {
      return {fsError("link", path, linked), isRefusal(linked)};
    }
  }
  if (const int closed = file.close(); closed != 0) {
    return {fsError("close", path, closed)};
  }
  if (::rename(file.name().c_str(), target.path.c_str()) != 0) {
    const int renamed = errno;
    return {fsError("rename", path, renamed), isRefusal(renamed)};
  }
  file.keep();
  return {};
}

/// A write of `size` bytes from the start of a file exceeds the process's
/// file-size limit. The kernel would write up to the limit and only then fail,
/// over the old bytes; asked first, the old file stays whole.
bool exceedsFileSizeLimit(std::size_t size) {
  rlimit limit{};
  return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
         size > limit.rlim_cur;
}

/// Writes the bytes into the existing file itself, for where it may be written
/// but not replaced. The new bytes go over the old ones from the start and the
/// rest is cut off only after they are all written, rather than the file being
/// emptied first: a write that fails at once (a full disk, a size limit) then
/// leaves the old content, and no failure leaves an empty file.
Error writeInPlace(std::string_view path, const Target& target, std::string_view bytes) {
  Fd fd(retryOnInterrupt(
      [&] { return ::open(target.path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd.valid()) {
    return fsError("open", path, errno);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return fsError("stat", path, errno);
  }
  if (!S_ISREG(status.st_mode)) {
    return "open " + std::string(path) + ": not a regular file";
  }
  if (exceedsFileSizeLimit(bytes.size())) {
    return fsError("write", path, EFBIG);
  }
  if (const int errnum = writeAll(fd.get(), bytes); errnum != 0) {
    return fsError("write", path, errnum);
  }
  if (retryOnInterrupt([&] { return ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())); }) !=
      0) {
    return fsError("truncate", path, errno);
  }
  if (retryOnInterrupt([&] { return ::fsync(fd.get()); }) != 0) {
    return fsError("fsync", path, errno);
  }
  if (const int errnum = fd.close(); errnum != 0) {
    return fsError("close", path, errnum);
  }
  return {};
}

}  // namespace

Error writeFileAtomically(std::string_view path, std::string_view bytes) {
  if (holdsNul(path)) {
    return fsError("open", path, EINVAL);
  }
  const Result<Target> target = resolveTarget(path);
  if (!target.error.empty()) {
    return target.error;
  }
  if (Error error = checkReplaceable(path, target.value); !error.empty()) {
    return error;
  }

  // A shell leaves SIGXFSZ at its default, which ends the process at a write
  // beyond the file-size limit; ignored, the write fails with EFBIG and the
  // store reports it like any other failed write.
  const IgnoredSignal sizeLimitSignal(SIGXFSZ);
  Replacement replacement = replace(path, target.value, bytes);
  if (replacement.refused && target.value.status) {
    // Refused a new file or its owner, the file itself may still be written,
    // as a write into it would: it then keeps its owner, group and mode.
    return writeInPlace(path, target.value, bytes);
  }
  if (!replacement.error.empty()) {
    return std::move(replacement.error);
  }
  if (const int errnum = syncFolder(folderOf(target.value.path)); errnum != 0) {
    // The new content is in place; it may only not be on disk yet.
    return fsError("fsync", path, errnum);
  }
  return {};
}

}  // namespace platform
