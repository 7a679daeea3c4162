// The program's folder as a store makes it: owned like its parent, and gone again when unused.
#include "platform/store/new_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fd.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace platform::store {

namespace {

/// Gives the new folder at `path` the owner and group of `parent`. Opened
/// without following a link, so that only the folder just made (or one that
/// its parent's owner put in its place, who could make it anyway) is changed.
Result<void> ownLikeParent(const std::string& path, const struct stat& parent) {
  const Fd folder(retryOnInterrupt(
      [&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!folder.valid()) {
    return Error("open", path, errno);
  }
  if (retryOnInterrupt([&] { return ::fchown(folder.get(), parent.st_uid, parent.st_gid); }) != 0) {
    return Error("chown", path, errno);
  }
  return {};
}

}  // namespace

// Owned before anything is in it: root with a user's HOME makes what that user could have made.
Result<void> makeFolder(std::string_view path, mode_t mode) {
  if (Result<void> made = makeDirectory(path, mode); !made || ::geteuid() != 0) {
    return made;
  }
  const std::string owned(path);
  const Result<struct stat> parent = statPath(folderOf(owned));
  Result<void> given = parent ? ownLikeParent(owned, *parent) : Result<void>(parent.error());
  if (!given) {
    removeEmptyFolder(path);
  }
  return given;
}

// rmdir removes only an empty folder.
void removeEmptyFolder(std::string_view path) {
  static_cast<void>(::rmdir(std::string(path).c_str()));
}

}  // namespace platform::store
