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
/// folder and file from the root of the file system down: the user running and
/// root. Root trusts root and one other user on the way, the first it meets,
/// and once it follows a user's symbolic link, only what that user owns. Each
/// check's error reads "open PATH: ... owned by ...", naming the path and its
/// owner.
class OwnerRule {
 public:
  /// The rule for the process's effective user.
  static OwnerRule forThisProcess();
  /// The rule for the user `uid`.
  explicit OwnerRule(uid_t uid) : user_(uid) {}

  /// Checks the symbolic link at `path`, of status `link`, before it is
  /// followed: "symbolic link owned by another user, OWNER", or for root "...
  /// below a folder owned by USER" (see pass).
  Result<void> follow(std::string_view path, const struct stat& link);
  /// Checks the folder at `path`, of status `folder`, on the way to the file:
  /// "folder owned by another user, OWNER", or for root, where another user's
  /// folder or link lies above it, "folder owned by OWNER below a folder owned
  /// by USER" ("below a symbolic link owned by USER").
  Result<void> pass(std::string_view path, const struct stat& folder);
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
  /// A folder or link on the way; for root, the first owner other than root
  /// met is the one user it trusts besides root.
  Result<void> onTheWay(std::string_view path, std::string_view what, uid_t owner);
  /// The folder or file written, `what` as a user's refusal names it; for
  /// root after a user's link, `named` as that refusal names it (nullptr: no
  /// check).
  [[nodiscard]] Result<void> checkEnd(std::string_view path, std::string_view what, uid_t owner,
                                      const char* named) const;

  uid_t user_;
  // For root: the first user other than root met on the way, and what of
  // theirs it was ("folder", "symbolic link").
  std::optional<uid_t> wayOwner_;
  std::string wayWhat_;
  // The owner of the first link of a user that root followed, and its path.
  std::optional<uid_t> linkOwner_;
  std::string link_;
};

/// Checks with `rule` every folder and symbolic link from the root of the file
/// system down to `folder` and the folder itself, links followed as the kernel
/// follows them; a relative `folder` starts at the working directory. What
/// cannot be looked up ends the walk, as opening it will fail with its own
/// error. Errors: those of OwnerRule::follow and OwnerRule::pass.
Result<void> checkWayTo(std::string_view folder, OwnerRule& rule);

/// The file that a write to a path lands in, symbolic links followed, and its
/// status where it exists.
struct WrittenFile {
  std::string path;
  std::optional<struct stat> status;
};

/// Checks with `rule` the way to the file that a write to `path` lands in:
/// checkWayTo its folder, each symbolic link at its place, and the way to the
/// folder a link names. Returns that file, the one to create where nothing or
/// a dangling link is there. Errors: the rule's, and "open PATH: cause" where
/// an opening of `path` would fail ("is a directory", "too many levels of
/// symbolic links", ...).
Result<WrittenFile> checkWayToFile(std::string_view path, OwnerRule& rule);

/// The user `uid` as an error names it: "NAME (uid N)", or "uid N" for a user
/// that has no name.
std::string describeUser(uid_t uid);

}  // namespace platform::store
