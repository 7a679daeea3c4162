// Whose folders, files and symbolic links a store may write through.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::store {

/// The owners a store trusts on its way to the file it writes, in every link,
/// folder and file: the user running and root. Root trusts everyone, but once
/// it follows a user's symbolic link, only what that user owns. Each check's
/// error reads "open PATH: ... owned by ...", naming the path and its owner.
class OwnerRule {
 public:
  /// The rule for the process's effective user.
  static OwnerRule forThisProcess();
  /// The rule for the user `uid`.
  explicit OwnerRule(uid_t uid) : user_(uid) {}

  /// Checks the symbolic link at `path`, of status `link`, before it is
  /// followed: "symbolic link owned by another user, OWNER".
  Result<void> follow(std::string_view path, const struct stat& link);
  /// Checks the folder at `path` that the file is written in, the file being
  /// new when `newFile`: "folder owned by another user, OWNER", or for root
  /// after a user's link "symbolic link owned by USER names a file in a folder
  /// owned by OWNER".
  [[nodiscard]] Result<void> checkFolder(std::string_view path, const struct stat& folder,
                                         bool newFile) const;
  /// Checks the file at `path` that is written over: "file owned by another
  /// user, OWNER", or for root after a user's link "symbolic link owned by
  /// USER names a file owned by OWNER".
  [[nodiscard]] Result<void> checkFile(std::string_view path, const struct stat& file) const;

 private:
  [[nodiscard]] bool trusts(uid_t owner) const { return owner == 0 || owner == user_; }
  [[nodiscard]] Error namesOthers(std::string_view what, uid_t owner) const;

  uid_t user_;
  // The owner of the first link of a user that root followed, and its path.
  std::optional<uid_t> linkOwner_;
  std::string link_;
};

/// The user `uid` as an error names it: "NAME (uid N)", or "uid N" for a user
/// that has no name.
std::string describeUser(uid_t uid);

}  // namespace platform::store
