// The store's replacement of a file: the old content or the new, never a mix.
#include "platform/store/atomic_file.h"

#include <fcntl.h>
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

// How a kill -9 (or a crash) at each step of a replacement leaves the folder.
// Signals a process dies of but can hold back (SIGTERM, SIGHUP, SIGINT, ...)
// are held back wherever a named temporary file exists, so only SIGKILL and a
// crash can land there.
//
// Unnamed temporary file, the usual way:
//   1. open(folder, O_TMPFILE), write, chown, attributes, chmod, fsync (a new
//      target's file made by root: chown to the folder's owner, then write,
//      fsync): the new file has no name and goes with the process; the folder
//      is as it was.
//   2a. A new target: linkat to the target's name. Before it, as in 1; after
//      it, the complete new file is in place. Where another store made the
//      file meanwhile (EEXIST), as 2b.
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
  struct stat status {};  // the folder's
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
Result<void> checkOwners(const OwnerRule& rule, const Target& target, Place& place) {
  if (::fstat(place.folder.get(), &place.status) != 0) {
    return Error("stat", place.folderPath, errno);
  }
  if (Result<void> allowed = rule.checkFolder(place.folderPath, place.status, !target.status);
      !allowed || !target.status) {
    return allowed;
  }
  return rule.checkFile(target.path, *target.status);
}

/// Whether the failure of a replacement of the file that is there is a
/// refusal of the folder or of the file's owner, which a write into the file
/// itself may not meet: no permission to add a name to the folder (or, in a
/// sticky folder, to replace one), a read-only mount of the folder, an owner or
/// a group the process may not give (EPERM), one that has no number in the
/// process's user namespace (EINVAL), or an attribute the file system takes on
/// no new file (EOPNOTSUPP). No step after the new file is made fails so for a
/// regular file otherwise.
bool isRefusal(const Error& error) {
  const int errnum = error.errnum();
  return errnum == EACCES || errnum == EPERM || errnum == EROFS || errnum == EINVAL ||
         errnum == EOPNOTSUPP;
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
    return Error("fsync", place.folderPath, errno)
        .suffixed("; the new file is in place but may not survive a crash");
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
  if (!sameFile(status, *target.status)) {
    return Error("open", path, "replaced by another file during the store");
  }
  return fd;
}

/// Gives the new file the old one's owner, group, access control list, user
/// attributes and permission bits but those for others (keptPermissionBits).
/// The owner goes first, because a change of owner clears the set-user-ID and
/// set-group-ID bits; the permission bits go last, after the list whose mask
/// they hold, so that the file is never open to more than either allows.
Result<void> takeOver(std::string_view path, int fd, const Target& target, const Place& place) {
  const struct stat& old = *target.status;
  struct stat mine {};
  if (::fstat(fd, &mine) != 0) {
    return Error("stat", path, errno);
  }
  if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
      retryOnInterrupt([&] { return ::fchown(fd, old.st_uid, old.st_gid); }) != 0) {
    return Error("chown", path, errno);
  }
  Result<Fd> oldFile = openOld(path, target, place);
  if (!oldFile) {
    return std::move(oldFile).error();
  }
  // The file itself keeps all it has; a file system that takes no such
  // attribute on a new file refuses it like a missing permission.
  if (Result<void> copied = copyAttributes(oldFile->get(), fd, path); !copied) {
    return copied;
  }
  const mode_t mode = keptPermissionBits(old.st_mode & kPermissionBits);
  if (retryOnInterrupt([&] { return ::fchmod(fd, mode); }) != 0) {
    return Error("chmod", path, errno);
  }
  return {};
}

/// Gives a file that root makes the owner and group of the folder it is made
/// in, so that it is what that folder's owner could have made; another user's
/// file keeps what the system gives it.
Result<void> ownLikeFolder(std::string_view path, int fd, const Place& place) {
  if (::geteuid() != 0 || retryOnInterrupt([&] {
                            return ::fchown(fd, place.status.st_uid, place.status.st_gid);
                          }) == 0) {
    return {};
  }
  return Error("chown", path, errno);
}

/// Gives the new file a name beside the target and renames it over the
/// target. Errors: "link PATH: cause", "close PATH: cause", "rename PATH:
/// cause".
Result<void> renameInPlace(std::string_view path, const Target& target, const Place& place,
                           TemporaryFile& file) {
  if (!file.named()) {
    if (Result<void> linked = file.linkBeside(place.name, target.path, path); !linked) {
      return linked;
    }
  }
  if (Result<void> closed = file.close(path); !closed) {
    return closed;
  }
  return file.renameOver(place.name, path);
}

/// Puts the complete, flushed new file in the target's place: linked straight
/// to the name of a new target, so that it appears complete or not at all and
/// no other name is ever made; else renamed over it (renameInPlace). A new
/// target that another store made meanwhile is replaced the same way: the
/// last store wins.
Result<void> putInPlace(std::string_view path, const Target& target, const Place& place,
                        TemporaryFile& file) {
  if (file.named() || target.status) {
    return renameInPlace(path, target, place, file);
  }
  Result<void> linked = file.linkAs(place.name, path);
  if (!linked && linked.error().errnum() == EEXIST) {
    return renameInPlace(path, target, place, file);
  }
  if (!linked) {
    return linked;
  }
  return file.close(path);
}

/// Fills the new file, gives it what the old one had (or, as root, what its
/// folder's owner would give a new one), flushes it and puts it in place.
Result<void> fillAndPutInPlace(std::string_view path, const Target& target, const Place& place,
                               std::string_view bytes, TemporaryFile& file,
                               std::optional<HeldSignals>& held) {
  // Owned before the token is in it.
  if (Result<void> owned = target.status ? Result<void>() : ownLikeFolder(path, file.fd(), place);
      !owned) {
    return owned;
  }
  if (Result<void> written = writeAll(file.fd(), bytes, path); !written) {
    return written;
  }
  if (target.status) {
    if (Result<void> taken = takeOver(path, file.fd(), target, place); !taken) {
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

/// The new file beside the target: unnamed where the file system allows, else
/// named, with signals held back from its making on (`held`).
Result<TemporaryFile> makeNewFile(std::string_view path, const Target& target, const Place& place,
                                  std::optional<HeldSignals>& held) {
  // The file is there; what fails is making another one in its folder.
  const std::string_view shown = target.status ? std::string_view(place.folderPath) : path;
  Result<TemporaryFile> file = TemporaryFile::createUnnamed(place.folder.get(), shown);
  if (!file && file.error().errnum() == EOPNOTSUPP) {
    held.emplace();
    file = TemporaryFile::createNamed(place.folder.get(), place.name, target.path, shown);
  }
  return file;
}

/// Writes the bytes to a new file beside the target and puts it in the
/// target's place, as the table at the top describes, then flushes the
/// folder; where that is refused (isRefusal), writes the file in place. A
/// temporary file it made and cannot remove again is named in the error.
Result<void> replace(std::string_view path, const Target& target, const Place& place,
                     std::string_view bytes, const OwnerRule& rule) {
  // Declared before the file, so that signals stay held back until its
  // temporary name, if any, is gone.
  std::optional<HeldSignals> held;
  Result<TemporaryFile> file = makeNewFile(path, target, place, held);
  Result<void> replaced =
      file ? fillAndPutInPlace(path, target, place, bytes, *file, held) : file.error();
  if (file && file->named()) {
    if (Result<void> removed = file->remove(); !removed) {
      return withTemporaryLeft(replaced.error(), removed.error());
    }
  }
  if (replaced) {
    // The new content is in place; it may only not be on disk yet.
    return syncFolder(place);
  }
  if (target.status && isRefusal(replaced.error())) {
    // Refused a new file or its owner, the file itself may still be written,
    // as a write into it would: it then keeps its owner, group and
    // attributes.
    return writeInPlace(path, place.folder.get(), place.name, target.path, bytes, rule);
  }
  return replaced;
}

/// The file a write to `path` lands in and its folder, open, once `rule`
/// allows every folder and link on the way and the file there may be
/// replaced.
struct Checked {
  Target target;
  Place place;
};

Result<Checked> checkTarget(std::string_view path, OwnerRule& rule) {
  if (Result<void> allowed = checkWayTo(folderOf(path), rule); !allowed) {
    return std::move(allowed).error();
  }
  Result<Target> target = resolveTarget(path, rule);
  if (!target) {
    return std::move(target).error();
  }
  // A link that names a file in another folder: the way to that one, too.
  if (folderOf(target->path) != folderOf(path)) {
    if (Result<void> allowed = checkWayTo(folderOf(target->path), rule); !allowed) {
      return std::move(allowed).error();
    }
  }
  Result<Place> place = openPlace(path, *target);
  if (!place) {
    return std::move(place).error();
  }
  if (Result<void> allowed = checkOwners(rule, *target, *place); !allowed) {
    return std::move(allowed).error();
  }
  if (Result<void> replaceable = checkReplaceable(path, *target); !replaceable) {
    return std::move(replaceable).error();
  }
  return Checked{std::move(*target), std::move(*place)};
}

}  // namespace

// A symbolic link is resolved to its target, a dangling one naming the file to
// create; only folders, files and links that OwnerRule allows, from the root
// of the file system down, are written through. The old file is kept byte for
// byte on any failure, a file-size limit included; only a kill between link
// and rename leaves a file behind (see above). A new file's 0600 is masked by
// the umask; one that root makes gets the owner and group of its folder. An
// existing one keeps its owner and group, and loses its bits for others.
// Temporary files that killed stores left beside the file are removed first.
// Where the folder or the old owner refuses a new file but the file itself may
// be written, it is written in place. Errors name `path`; the folder when a
// new file beside an existing one could not be made or the folder could not be
// flushed (then adding that the new file is in place); the folder, file or
// link an owner was refused for; and, after the error, a temporary file that
// could not be removed.
Result<void> writeFileAtomically(std::string_view path, std::string_view bytes) {
  if (holdsNul(path)) {
    return Error("open", path, EINVAL);
  }
  OwnerRule rule = OwnerRule::forThisProcess();
  Result<Checked> checked = checkTarget(path, rule);
  if (!checked) {
    return std::move(checked).error();
  }
  const Target& target = checked->target;
  const Place& place = checked->place;

  // A shell leaves SIGXFSZ at its default, which ends the process at a write
  // beyond the file-size limit; ignored, the write fails with EFBIG and the
  // store reports it like any other failed write.
  const IgnoredSignal sizeLimitSignal(SIGXFSZ);
  const std::optional<uid_t> fileOwner =
      target.status ? std::optional<uid_t>(target.status->st_uid) : std::nullopt;
  const Result<void> cleaned = TemporaryFile::removeStale(place.folder.get(), place.name,
                                                          target.path, ::geteuid(), fileOwner);
  Result<void> stored = replace(path, target, place, bytes, rule);
  return stored || cleaned ? stored : withTemporaryLeft(stored.error(), cleaned.error());
}

}  // namespace platform::store
