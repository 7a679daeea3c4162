// Whose folders, files and symbolic links a store may write through.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform::store {

/// The owners a store trusts in every link, folder and file on its way from
/// the root of the file system to the file it writes: the user running and
/// root; root also the first other user it meets, and after following that
/// user's link only what that user owns. Errors read "open PATH: WHAT owned by
/// ...", naming the path and its owner.
class OwnerRule {
 public:
  /// The rule for the process's effective user.
  static OwnerRule forThisProcess();
  /// The rule for the user `uid`.
  explicit OwnerRule(uid_t uid) : user_(uid) {}

  /// Checks the symbolic link at `path` before it is followed.
  Result<void> follow(std::string_view path, const struct stat& link);
  /// Checks a folder on the way to the file.
  Result<void> pass(std::string_view path, const struct stat& folder);
  /// Checks the folder the file is written in, the file being new when
  /// `newFile`.
  [[nodiscard]] Result<void> checkFolder(std::string_view path, const struct stat& folder,
                                         bool newFile) const;
  /// Checks the file that is written over.
  [[nodiscard]] Result<void> checkFile(std::string_view path, const struct stat& file) const;

 private:
  [[nodiscard]] bool trusts(uid_t owner) const { return owner == 0 || owner == user_; }
  Result<void> onTheWay(std::string_view path, std::string_view what, uid_t owner);
  /// `named`: what root's refusal after a user's link names (nullptr: none).
  [[nodiscard]] Result<void> checkEnd(std::string_view path, std::string_view what, uid_t owner,
                                      const char* named) const;

  uid_t user_;
  // For root: the other user met on the way and what of theirs it was first.
  std::optional<uid_t> wayOwner_;
  std::string wayWhat_;
  // For root: the first link of that user it followed; empty if none.
  std::string link_;
};

/// Checks with `rule` every folder and link from the root down to `folder`
/// (a relative one from the working directory), followed as the kernel does.
/// What cannot be looked up ends the walk: opening it fails on its own.
Result<void> checkWayTo(std::string_view folder, OwnerRule& rule);

/// The file a write lands in, links followed, and its status if it exists.
struct WrittenFile {
  std::string path;
  std::optional<struct stat> status;
};

/// Checks with `rule` the way to the file that a write to `path` lands in: the
/// way to its folder, each link followed, and the way to every folder a link
/// leads into. Returns that
/// file (to be created where nothing or a dangling link is). Errors: the
/// rule's, and "open PATH: cause" where opening `path` would fail.
Result<WrittenFile> checkWayToFile(std::string_view path, OwnerRule& rule);

/// The user `uid` as an error names it: "NAME (uid N)", or "uid N" for a user
/// that has no name.
std::string describeUser(uid_t uid);

}  // namespace platform::store
