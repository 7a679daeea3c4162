// The store's replacement of a file: the old content or the new, never a mix.
#include "platform/store/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/fd.h"
#include "platform/store/file_attributes.h"
#include "platform/fs.h"
#include "platform/store/in_place_write.h"
#include "platform/store/owner_rule.h"
#include "platform/path.h"
#include "platform/signals.h"
#include "platform/store/temporary_file.h"

// How a kill -9 (or a crash) at each step of a replacement leaves the folder.
// Signals a process dies of but can hold back (SIGTERM, SIGHUP, SIGINT, ...)
// are held back wherever a named temporary file exists, so only SIGKILL and a
// crash can land there.
//
// Unnamed temporary file, the usual way:
//   1. open(folder, O_TMPFILE), write, chown, attributes, chmod, fsync: the
//      new file has no name and goes with the process; the folder is as it was.
//   2a. A new target: linkat to the target's name. Before it, as in 1; after
//      it, the complete new file is in place.
//   2b. An existing target: linkat to "NAME.<random>.tmp", then rename over
//      NAME. Between the two calls the complete new file stands beside the old
//      one under the temporary name; no system call can replace a name by an
//      unnamed file at once, so this window is the only one. A kill there
//      leaves that file, which the next store removes once it is a minute old.
//   3. After the rename: NAME holds the new file; only a crash before the
//      folder's fsync may bring the old one back, never a mix.
// Named temporary file, where the file system cannot make unnamed ones:
//   1. open("NAME.<random>.tmp", O_CREAT | O_EXCL) up to the rename: that file
//      stays behind, empty, partly or wholly written, until the next store.
//   2. The rename, then as 3 above.
// Written in place, where no replacement may be made: see writeInPlace.
//
// Every step after the target is found works through the folder's descriptor,
// so that the folder whose owner was checked is the folder written, whatever
// its path names meanwhile.

namespace platform::store {

namespace {

/// Linux gives up on a path after this many symbolic links; so do we.
constexpr int kMaxLinkHops = 40;
constexpr mode_t kPermissionBits = 07777;

/// The file a write to `path` lands in, with its status when it exists.
struct Target {
  std::string path;
  std::optional<struct stat> status;
};

/// The folder of the target, open, and the target's name in it.
struct Place {
  Fd folder;
  std::string folderPath;
  std::string name;
};

/// Follows symbolic links from `path` to the file a write would land in, each
/// link only as `rule` allows. Other errors are those an opening of the path
/// would have given.
Result<Target> resolveTarget(std::string_view path, OwnerRule& rule) {
  std::string current(path);
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    const Result<struct stat> status = lstatPath(current);
    if (!status) {
      if (status.error().errnum() == ENOENT) {
        // Nothing there, or a dangling link: this is the file to create. A
        // missing folder shows up when the folder is opened.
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
    if (Result<void> allowed = rule.follow(current, *status); !allowed) {
      return allowed.error();
    }
    const Result<std::string> linkTarget = readLink(current);
    if (!linkTarget) {
      return Error("open", path, linkTarget.error().errnum());
    }
    current = linkedPath(current, *linkTarget);
  }
  return Error("open", path, ELOOP);
}

/// The folder named in `path` is a symbolic link of its own (the program's
/// folder may be one): it is followed only as `rule` allows.
Result<void> followFolderLink(std::string_view path, OwnerRule& rule) {
  const std::string folder = folderOf(path);
  const Result<struct stat> status = lstatPath(folder);
  if (status && S_ISLNK(status->st_mode)) {
    return rule.follow(folder, *status);
  }
  return {};
}

/// Opens the target's folder, to be worked in through its descriptor and
/// searched but not read (a folder may allow no more). Errors name `path`, as
/// an opening of it would have failed.
Result<Place> openPlace(std::string_view path, const Target& target) {
  Place place{Fd(), folderOf(target.path), fileNameOf(target.path)};
  place.folder = Fd(retryOnInterrupt(
      [&] { return ::open(place.folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!place.folder.valid()) {
    return Error("open", path, errno);
  }
  return place;
}

/// Checks the owners of the folder the file is written in and of the file that
/// is there, as `rule` allows them.
Result<void> checkOwners(const OwnerRule& rule, const Target& target, const Place& place) {
  struct stat folder {};
  if (::fstat(place.folder.get(), &folder) != 0) {
    return Error("stat", place.folderPath, errno);
  }
  if (Result<void> allowed = rule.checkFolder(place.folderPath, folder, !target.status);
      !allowed || !target.status) {
    return allowed;
  }
  return rule.checkFile(target.path, *target.status);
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
/// isRefusal() describes, with the refusal's error) before anything in the
/// folder changed.
struct Replacement {
  std::optional<Error> refusal;
};

/// The failure of a step that a refusal may have stopped: only a file that is
/// already there may then be written in place.
Result<Replacement> refusedOr(Error error, const Target& target) {
  if (target.status && isRefusal(error.errnum())) {
    return Replacement{std::move(error)};
  }
  return error;
}

/// Makes the new name in the folder durable. A folder this user may not open
/// (one that may be written and searched but not read) cannot be flushed, and
/// the file is stored nonetheless; file systems that cannot flush a folder
/// (EINVAL) have nothing to make durable. Errors name the folder.
Result<void> syncFolder(const Place& place) {
  Fd fd(retryOnInterrupt(
      [&] { return ::openat(place.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!fd.valid()) {
    if (errno == EACCES || errno == EPERM) {
      return {};
    }
    return Error("open", place.folderPath, errno);
  }
  if (retryOnInterrupt([&] { return ::fsync(fd.get()); }) != 0 && errno != EINVAL) {
    return Error("fsync", place.folderPath, errno);
  }
  return fd.close(place.folderPath);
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

/// Opens the old file to read what it carries, through the folder that was
/// checked: the file that was checked, or an error when its name names another
/// one by now (which the owner rule could not have allowed).
Result<Fd> openOld(std::string_view path, const Target& target, const Place& place) {
  Fd fd(retryOnInterrupt([&] {
    return ::openat(place.folder.get(), place.name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }));
  if (!fd.valid()) {
    return Error("open", path, errno);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return Error("stat", path, errno);
  }
  if (status.st_dev != target.status->st_dev || status.st_ino != target.status->st_ino) {
    return Error("open", path, "replaced by another file during the store");
  }
  return fd;
}

/// Gives the new file the old one's owner, group, access control list, user
/// attributes and permission bits. The owner goes first, because a change of
/// owner clears the set-user-ID and set-group-ID bits; the permission bits go
/// last, after the list whose mask they hold, so that the file is never open
/// to more than either allows.
Result<Replacement> takeOver(std::string_view path, int fd, const Target& target,
                             const Place& place) {
  const struct stat& old = *target.status;
  struct stat mine {};
  if (::fstat(fd, &mine) != 0) {
    return Error("stat", path, errno);
  }
  if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
      retryOnInterrupt([&] { return ::fchown(fd, old.st_uid, old.st_gid); }) != 0) {
    return refusedOr(Error("chown", path, errno), target);
  }
  Result<Fd> oldFile = openOld(path, target, place);
  if (!oldFile) {
    return refusedOr(std::move(oldFile).error(), target);
  }
  if (Result<void> copied = copyAttributes(oldFile->get(), fd, path); !copied) {
    // The file itself keeps all it has; a file system that takes no such
    // attribute on a new file refuses it like a missing permission.
    if (copied.error().errnum() == EOPNOTSUPP) {
      return Replacement{std::move(copied).error()};
    }
    return refusedOr(std::move(copied).error(), target);
  }
  if (retryOnInterrupt([&] { return ::fchmod(fd, old.st_mode & kPermissionBits); }) != 0) {
    return Error("chmod", path, errno);
  }
  return Replacement{};
}

/// Puts the complete, flushed new file in the target's place: linked straight
/// to the name of a new target, so that it appears complete or not at all and
/// no other name is ever made; else given a name beside the target (unless it
/// has one) and renamed over it.
Result<Replacement> putInPlace(std::string_view path, const Target& target, const Place& place,
                               TemporaryFile& file) {
  if (!file.named()) {
    if (!target.status) {
      if (Result<void> linked = file.linkAs(place.name, path); !linked) {
        return std::move(linked).error();
      }
      if (Result<void> closed = file.close(path); !closed) {
        return std::move(closed).error();
      }
      return Replacement{};
    }
    if (Result<void> linked = file.linkBeside(place.name, target.path, path); !linked) {
      return refusedOr(std::move(linked).error(), target);
    }
  }
  if (Result<void> closed = file.close(path); !closed) {
    return std::move(closed).error();
  }
  if (Result<void> renamed = file.renameOver(place.name, path); !renamed) {
    return refusedOr(std::move(renamed).error(), target);
  }
  return Replacement{};
}

/// Fills the new file, gives it what the old one had, flushes it and puts it
/// in place.
Result<Replacement> fillAndPutInPlace(std::string_view path, const Target& target,
                                      const Place& place, std::string_view bytes,
                                      TemporaryFile& file, std::optional<HeldSignals>& held) {
  if (Result<void> written = writeAll(file.fd(), bytes, path); !written) {
    return std::move(written).error();
  }
  if (target.status) {
    Result<Replacement> taken = takeOver(path, file.fd(), target, place);
    if (!taken || taken->refusal) {
      return taken;
    }
  }
  if (retryOnInterrupt([&] { return ::fsync(file.fd()); }) != 0) {
    return Error("fsync", path, errno);
  }
  if (!file.named()) {
    held.emplace();
  }
  return putInPlace(path, target, place, file);
}

/// Writes the bytes to a new file beside the target and puts it in the
/// target's place, as the table at the top describes. A temporary file it
/// made and cannot remove again is named in the error.
Result<Replacement> replace(std::string_view path, const Target& target, const Place& place,
                            std::string_view bytes) {
  // The file is there; what fails is making another one in its folder.
  const std::string_view shown = target.status ? std::string_view(place.folderPath) : path;
  // Declared before the file, so that signals stay held back until its
  // temporary name, if any, is gone.
  std::optional<HeldSignals> held;
  Result<TemporaryFile> file = TemporaryFile::createUnnamed(place.folder.get(), shown);
  if (!file && file.error().errnum() == EOPNOTSUPP) {
    held.emplace();
    file = TemporaryFile::createNamed(place.folder.get(), place.name, target.path, shown);
  }
  if (!file) {
    return refusedOr(std::move(file).error(), target);
  }
  Result<Replacement> replaced = fillAndPutInPlace(path, target, place, bytes, *file, held);
  if (!file->named() || (replaced && !replaced->refusal)) {
    return replaced;
  }
  if (Result<void> removed = file->remove(); !removed) {
    return withTemporaryLeft(replaced ? *replaced->refusal : replaced.error(), removed.error());
  }
  return replaced;
}

}  // namespace

// A symbolic link is resolved to its target, a dangling one naming the file to
// create; only folders, files and links that OwnerRule allows are written
// through. The old file is kept byte for byte on any failure, a file-size
// limit included; only a kill between link and rename leaves a file behind
// (see above). A new file's 0600 is masked by the umask; an existing one also
// keeps its group. Temporary files that killed stores left beside the file are
// removed first. Where the folder or the old owner refuses a new file but the
// file itself may be written, it is written in place. Errors name `path`; the
// folder when a new file beside an existing one could not be made or the
// folder could not be flushed; the folder, file or link an owner was refused
// for; and, after the error, a temporary file that could not be removed.
Result<void> writeFileAtomically(std::string_view path, std::string_view bytes) {
  if (holdsNul(path)) {
    return Error("open", path, EINVAL);
  }
  OwnerRule rule = OwnerRule::forThisProcess();
  if (Result<void> allowed = followFolderLink(path, rule); !allowed) {
    return allowed;
  }
  const Result<Target> target = resolveTarget(path, rule);
  if (!target) {
    return target.error();
  }
  Result<Place> place = openPlace(path, *target);
  if (!place) {
    return std::move(place).error();
  }
  if (Result<void> allowed = checkOwners(rule, *target, *place); !allowed) {
    return allowed;
  }
  if (Result<void> replaceable = checkReplaceable(path, *target); !replaceable) {
    return replaceable;
  }

  // A shell leaves SIGXFSZ at its default, which ends the process at a write
  // beyond the file-size limit; ignored, the write fails with EFBIG and the
  // store reports it like any other failed write.
  const IgnoredSignal sizeLimitSignal(SIGXFSZ);
  const std::optional<uid_t> fileOwner =
      target->status ? std::optional<uid_t>(target->status->st_uid) : std::nullopt;
  const Result<void> cleaned = TemporaryFile::removeStale(place->folder.get(), place->name,
                                                          target->path, ::geteuid(), fileOwner);
  const auto failed = [&](const Error& error) -> Result<void> {
    return cleaned ? error : withTemporaryLeft(error, cleaned.error());
  };
  Result<Replacement> replacement = replace(path, *target, *place, bytes);
  if (!replacement) {
    return failed(replacement.error());
  }
  if (replacement->refusal) {
    // Refused a new file or its owner, the file itself may still be written,
    // as a write into it would: it then keeps its owner, group, mode and
    // attributes.
    Result<void> written =
        writeInPlace(path, place->folder.get(), place->name, target->path, bytes, rule);
    return written ? written : failed(written.error());
  }
  // The new content is in place; it may only not be on disk yet.
  if (Result<void> synced = syncFolder(*place); !synced) {
    return failed(synced.error());
  }
  return {};
}

}  // namespace platform::store
