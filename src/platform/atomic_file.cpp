// The store's replacement of a file: the old content or the new, never a mix.
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/in_place_write.h"
#include "platform/path.h"
#include "platform/signals.h"
#include "platform/temporary_file.h"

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
constexpr mode_t kPermissionBits = 07777;

/// The file a write to `path` lands in, with its status when it exists.
struct Target {
  std::string path;
  std::optional<struct stat> status;
};

/// Follows symbolic links from `path` to the file a write would land in. The
/// errors are those an opening of the path would have given.
Result<Target> resolveTarget(std::string_view path) {
  std::string current(path);
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    const Result<struct stat> status = lstatPath(current);
    if (!status) {
      if (status.error().errnum() == ENOENT) {
        // Nothing there, or a dangling link: this is the file to create. A
        // missing folder shows up when the new file is opened.
        return Target{current, std::nullopt};
      }
      return Error("open", path, status.error().errnum());
    }
    if (!S_ISLNK(status->st_mode)) {
      if (S_ISDIR(status->st_mode)) {
        return Error("open", path, EISDIR);
      }
      return Target{current, *status};
    }
    const Result<std::string> linkTarget = readLink(current);
    if (!linkTarget) {
      return Error("open", path, linkTarget.error().errnum());
    }
    current = linkedPath(current, *linkTarget);
  }
  return Error("open", path, ELOOP);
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

/// How a replacement ended that did not fail: done, or refused (as
/// isRefusal() describes) before anything in the folder changed.
enum class Replacement { kDone, kRefused };

/// The failure of a step that a refusal may have stopped: only a file that is
/// already there may then be written in place.
Result<Replacement> refusedOr(Error error, const Target& target) {
  if (target.status && isRefusal(error.errnum())) {
    return Replacement::kRefused;
  }
  return error;
}

/// Makes the rename in `folder` durable. File systems that cannot sync a
/// folder (EINVAL) have nothing to make durable. Errors name `shown`.
Result<void> syncFolder(const std::string& folder, std::string_view shown) {
  Fd fd(
      retryOnInterrupt([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) {
    return Error("fsync", shown, errno);
  }
  if (retryOnInterrupt([&] { return ::fsync(fd.get()); }) != 0 && errno != EINVAL) {
    return Error("fsync", shown, errno);
  }
  if (Result<void> closed = fd.close(shown); !closed) {
    return Error("fsync", shown, closed.error().errnum());
  }
  return {};
}

/// A file already at the target is replaced only where a write into it would
/// have been allowed: it must be a regular file (a device, a FIFO or a socket
/// would be swapped for a file carrying its permission bits) that the user may
/// write (a file made read-only is not replaced behind the user's back).
Result<void> checkReplaceable(std::string_view path, const Target& target) {
  if (!target.status) {
    return {};
  }
  if (!S_ISREG(target.status->st_mode)) {
    return notARegularFile(path);
  }
  if (::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) {
    return Error("open", path, errno);
  }
  return {};
}

/// Gives the new file the old one's owner, group and permission bits. The
/// owner goes first, because a change of owner clears the set-user-ID and
/// set-group-ID bits.
Result<Replacement> takeOverOwnerAndMode(std::string_view path, int fd, const Target& target) {
  const struct stat& old = *target.status;
  struct stat mine {};
  if (::fstat(fd, &mine) != 0) {
    return Error("stat", path, errno);
  }
  if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
      retryOnInterrupt([&] { return ::fchown(fd, old.st_uid, old.st_gid); }) != 0) {
    return refusedOr(Error("chown", path, errno), target);
  }
  if (retryOnInterrupt([&] { return ::fchmod(fd, old.st_mode & kPermissionBits); }) != 0) {
    return Error("chmod", path, errno);
  }
  return Replacement::kDone;
}

/// Puts the complete, flushed new file in the target's place: linked straight
/// to the name of a new target, so that it appears complete or not at all and
/// no other name is ever made; else given a name beside the target (unless it
/// has one) and renamed over it.
Result<Replacement> putInPlace(std::string_view path, const Target& target, TemporaryFile& file) {
  if (!file.named()) {
    if (!target.status) {
      if (Result<void> linked = file.linkAs(target.path, path); !linked) {
        return std::move(linked).error();
      }
      if (Result<void> closed = file.close(path); !closed) {
        return std::move(closed).error();
      }
      return Replacement::kDone;
    }
    if (Result<void> linked = file.linkBeside(target.path, path); !linked) {
      return refusedOr(std::move(linked).error(), target);
    }
  }
  if (Result<void> closed = file.close(path); !closed) {
    return std::move(closed).error();
  }
  if (::rename(file.name().c_str(), target.path.c_str()) != 0) {
    return refusedOr(Error("rename", path, errno), target);
  }
  file.keep();
  return Replacement::kDone;
}

/// Writes the bytes to a new file beside the target and puts it in the
/// target's place, as the table at the top describes.
Result<Replacement> replace(std::string_view path, const Target& target, std::string_view bytes) {
  const std::string folder = folderOf(target.path);
  // The file is there; what fails is making another one in its folder.
  const std::string_view shown = target.status ? std::string_view(folder) : path;
  // Declared before the file, so that signals stay held back until its
  // temporary name, if any, is gone.
  std::optional<HeldSignals> held;
  Result<TemporaryFile> file = TemporaryFile::createUnnamed(folder, shown);
  if (!file && file.error().errnum() == EOPNOTSUPP) {
    held.emplace();
    file = TemporaryFile::createNamed(target.path, shown);
  }
  if (!file) {
    return refusedOr(std::move(file).error(), target);
  }
  if (Result<void> written = writeAll(file->fd(), bytes, path); !written) {
    return std::move(written).error();
  }
  if (target.status) {
    Result<Replacement> taken = takeOverOwnerAndMode(path, file->fd(), target);
    if (!taken || *taken == Replacement::kRefused) {
      return taken;
    }
  }
  if (retryOnInterrupt([&] { return ::fsync(file->fd()); }) != 0) {
    return Error("fsync", path, errno);
  }
  if (!file->named()) {
    held.emplace();
  }
  return putInPlace(path, target, *file);
}

}  // namespace

Result<void> writeFileAtomically(std::string_view path, std::string_view bytes) {
  if (holdsNul(path)) {
    return Error("open", path, EINVAL);
  }
  const Result<Target> target = resolveTarget(path);
  if (!target) {
    return target.error();
  }
  if (Result<void> replaceable = checkReplaceable(path, *target); !replaceable) {
    return replaceable;
  }

  // A shell leaves SIGXFSZ at its default, which ends the process at a write
  // beyond the file-size limit; ignored, the write fails with EFBIG and the
  // store reports it like any other failed write.
  const IgnoredSignal sizeLimitSignal(SIGXFSZ);
  Result<Replacement> replacement = replace(path, *target, bytes);
  if (!replacement) {
    return std::move(replacement).error();
  }
  if (*replacement == Replacement::kRefused) {
    // Refused a new file or its owner, the file itself may still be written,
    // as a write into it would: it then keeps its owner, group and mode.
    return writeInPlace(path, target->path, bytes);
  }
  // The new content is in place; it may only not be on disk yet.
  return syncFolder(folderOf(target->path), path);
}

}  // namespace platform
