// The program's folder as a store makes it: 0700, owned like its parent, or left as it is.
#include "platform/store/new_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fd.h"
#include "platform/store/owner_rule.h"

namespace platform::store {

namespace {

/// Gives the folder just made `mode` and, for root, the parent's owner and group,
/// opened without following a link and changed only while this user owns it.
Result<void> settle(const Walk& at, mode_t mode, std::string_view path) {
  const Fd folder(retryOnInterrupt([&] {
    return ::openat(at.folder.get(), at.name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
  struct stat status {};
  if (!folder.valid() || ::fstat(folder.get(), &status) != 0) {
    return Error("open", path, errno);
  }
  const uid_t user = ::geteuid();
  if (status.st_uid != user) {
    return Error("open", path, "folder replaced by another user's while it was made");
  }
  if (retryOnInterrupt([&] { return ::fchmod(folder.get(), mode); }) != 0) {
    return Error("chmod", path, errno);
  }
  if (user == 0 && retryOnInterrupt([&] {
                     return ::fchown(folder.get(), at.folderStatus.st_uid, at.folderStatus.st_gid);
                   }) != 0) {
    return Error("chown", path, errno);
  }
  return {};
}

}  // namespace

// Root with a user's HOME makes what that user could have made. Exactly `mode`,
// so that a folder a failed store leaves serves the next run as a new one would.
Result<void> makeFolder(std::string_view path, mode_t mode) {
  OwnerRule rule = OwnerRule::forThisProcess();
  Result<Walk> at = walk(path, rule, false);
  if (!at) {
    const int errnum = at.error().errnum();
    return errnum == 0 ? std::move(at).error() : Error("mkdir", path, errnum);
  }
  if (at->status) {
    struct stat existing {};
    if (::fstatat(at->folder.get(), at->name.c_str(), &existing, 0) != 0) {
      return Error("stat", path, errno);
    }
    return S_ISDIR(existing.st_mode) ? Result<void>() : Error("mkdir", path, EEXIST);
  }
  TRY(rule.checkFolder(at->folderPath, at->folderStatus, true));
  // With no umask, which could leave the user no right to open it and set its mode.
  const mode_t umask = ::umask(0);
  const int made =
      retryOnInterrupt([&] { return ::mkdirat(at->folder.get(), at->name.c_str(), mode); });
  const int madeErrno = errno;
  ::umask(umask);
  if (made != 0) {
    return Error("mkdir", path, madeErrno);
  }
  Result<void> settled = settle(*at, mode, path);
  if (!settled) {
    static_cast<void>(::unlinkat(at->folder.get(), at->name.c_str(), AT_REMOVEDIR));
  }
  return settled;
}

}  // namespace platform::store
