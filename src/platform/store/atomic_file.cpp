// The store's replacement of a file: the old content or the new, never a mix.
#include "platform/store/atomic_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/signals.h"
#include "platform/store/file_attributes.h"
#include "platform/store/in_place_write.h"
#include "platform/store/owner_rule.h"
#include "platform/store/temporary_file.h"

// A kill -9 or a crash leaves the old file until the rename (and at most a
// temporary file beside it, which a later store removes), the new one after it;
// other signals wait while a temporary name exists. Every step works through
// the descriptors of the walk, so that the folder whose owner was checked is
// the one written.

namespace platform::store {

namespace {

/// The file a write to `path` lands in, links followed, once `rule` allows the way
/// to it, and a file there is regular and one the kernel would let this user write
/// (a file made read-only is not replaced behind the user's back).
Result<Walk> findTarget(std::string_view path, OwnerRule& rule) {
  TRY_ASSIGN(Walk target, walk(path, rule, true));
  TRY(checkTarget(target, rule));
  if (target.status && !S_ISREG(target.status->st_mode)) {
    return notARegularFile(path);
  }
  if (target.status && ::faccessat(target.file.get(), "", W_OK, AT_EACCESS | AT_EMPTY_PATH) != 0) {
    return Error("open", path, errno);
  }
  target.file = Fd();  // the rest works through the folder
  return target;
}

/// Whether a failed replacement is a refusal a write into the file may not meet: no
/// right to add or (sticky folder) replace a name, a read-only mount, an owner or
/// group the process may not give (EPERM) or that has no number in its user
/// namespace (EINVAL), or an attribute no new file takes (EOPNOTSUPP).
bool isRefusal(const Error& error) {
  const int errnum = error.errnum();
  return errnum == EACCES || errnum == EPERM || errnum == EROFS || errnum == EINVAL ||
         errnum == EOPNOTSUPP;
}

/// Makes the new name durable. A folder this user may not open cannot be flushed
/// and the file is stored nonetheless; nor can some file systems (EINVAL).
Result<void> syncFolder(const Walk& target) {
  Fd fd(retryOnInterrupt(
      [&] { return ::openat(target.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) {
    return errno == EACCES || errno == EPERM ? Result<void>()
                                             : Error("open", target.folderPath, errno);
  }
  if (retryOnInterrupt([&] { return ::fsync(fd.get()); }) != 0 && errno != EINVAL) {
    return Error("fsync", target.folderPath, errno)
        .suffixed("; the new file is in place but may not survive a crash");
  }
  return fd.close(target.folderPath);
}

Result<void> changeOwner(int fd, uid_t owner, gid_t group, std::string_view path) {
  if (retryOnInterrupt([&] { return ::fchown(fd, owner, group); }) != 0) {
    return Error("chown", path, errno);
  }
  return {};
}

/// Opens the old file through the folder that was checked; an error when its
/// name names another file by now (which the owner rule could not have allowed).
Result<Fd> openOld(std::string_view path, const Walk& target) {
  Result<OpenFile> old =
      openRegularFile(target.folder.get(), target.name, O_RDONLY | O_NOFOLLOW, path);
  if (old && sameFile(old->status, *target.status)) {
    return std::move(old->fd);
  }
  // Anything but a regular file is another file, too.
  if (!old && old.error().errnum() != 0) {
    return std::move(old).error();
  }
  return Error("open", path, "replaced by another file during the store");
}

/// Gives the new file the old one's owner, group, ACL, user attributes and
/// keptPermissionBits: the owner first, as its change clears the set-ID bits, the
/// bits last, after the list whose mask they hold, so the file is never more open.
Result<void> takeOver(std::string_view path, int fd, const Walk& target) {
  const struct stat& old = *target.status;
  struct stat mine {};
  if (::fstat(fd, &mine) != 0) {
    return Error("stat", path, errno);
  }
  if (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) {
    TRY(changeOwner(fd, old.st_uid, old.st_gid, path));
  }
  TRY_ASSIGN(const Fd oldFile, openOld(path, target));
  TRY(copyAttributes(oldFile.get(), fd, path));
  const mode_t mode = keptPermissionBits(old.st_mode);
  if (retryOnInterrupt([&] { return ::fchmod(fd, mode); }) != 0) {
    return Error("chmod", path, errno);
  }
  return {};
}

/// Fills and flushes the new file, giving it what the old one had or, made by
/// root, its folder's owner and group before the token is in it.
Result<void> fill(std::string_view path, const Walk& target, std::string_view bytes, int fd) {
  Result<void> filled;
  if (!target.status && ::geteuid() == 0) {
    filled = changeOwner(fd, target.folderStatus.st_uid, target.folderStatus.st_gid, path);
  }
  if (filled) {
    filled = writeAll(fd, bytes, path);
  }
  if (filled && target.status) {
    filled = takeOver(path, fd, target);
  }
  if (filled && retryOnInterrupt([&] { return ::fsync(fd); }) != 0) {
    filled = Error("fsync", path, errno);
  }
  return filled;
}

/// "FAILURE; the temporary file stays behind: unlink PATH: cause".
Error withTemporaryLeft(const Error& failure, const Error& removal) {
  return failure.suffixed("; the temporary file stays behind: " + removal.message());
}

/// Whether the folder keeps every name (chattr +a or +i), where a temporary name
/// would stay holding the token. A folder this user may not read says nothing.
bool keepsEveryName(const Walk& target) {
  const Fd folder(retryOnInterrupt(
      [&] { return ::openat(target.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  int flags = 0;
  return folder.valid() && ::ioctl(folder.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

/// Writes the bytes to `file`, puts it in the target's place and flushes the
/// folder; where that is refused or the folder keeps every name, writes in place.
Result<void> replace(std::string_view path, const Walk& target, std::string_view bytes,
                     const OwnerRule& rule, TemporaryFile& file) {
  if (target.status && keepsEveryName(target)) {
    return writeInPlace(path, target.folder.get(), target.name, target.path(), bytes, rule);
  }
  // The file is there; what fails is making another one in its folder.
  Result<void> replaced = file.create(target.status ? std::string_view(target.folderPath) : path);
  if (replaced) {
    replaced = fill(path, target, bytes, file.fd());
  }
  if (replaced) {
    replaced = file.putInPlace(target.status.has_value(), path);
  }
  if (Result<void> removed = file.remove(); !removed) {
    // Only a file that was not put in place keeps a temporary name to remove,
    // so `replaced` holds an error here.
    return withTemporaryLeft(replaced.error(), removed.error());
  }
  if (replaced) {
    // The new content is in place; it may only not be on disk yet.
    return syncFolder(target);
  }
  if (target.status && isRefusal(replaced.error())) {
    // The file itself may still be written, as a write into it would: it then
    // keeps its owner, group and attributes.
    return writeInPlace(path, target.folder.get(), target.name, target.path(), bytes, rule);
  }
  return replaced;
}

}  // namespace

// Errors name `path`, or the folder, file or link they are about.
Result<void> writeFileAtomically(std::string_view path, std::string_view bytes) {
  if (holdsNul(path)) {
    return Error("open", path, EINVAL);
  }
  OwnerRule rule = OwnerRule::forThisProcess();
  TRY_ASSIGN(const Walk target, findTarget(path, rule));
  // At its default, as a shell leaves it, SIGXFSZ would end the process at a write
  // past the file-size limit; ignored, the write fails with EFBIG like any other.
  const IgnoredSignal sizeLimitSignal(SIGXFSZ);
  TemporaryFile file(target.folder.get(), target.name, target.path());
  const Result<void> cleaned =
      file.removeStale(target.status ? std::optional(target.status->st_uid) : std::nullopt);
  Result<void> stored = replace(path, target, bytes, rule, file);
  return stored || cleaned ? stored : withTemporaryLeft(stored.error(), cleaned.error());
}

}  // namespace platform::store
