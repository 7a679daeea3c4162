// Whose folders, files and symbolic links a store may write through.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/path.h"
#include "platform/result.h"

namespace platform::store {

/// The owners a store trusts on its way from the root to the file: the user
/// running and root; root also the first other user it meets, and after that
/// user's link only what they own. Errors: "open PATH: WHAT owned by ...".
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

/// Where a walk by descriptors ended: the folder it holds open and, in it,
/// the name of the last part, open and looked up where something is there.
struct Walk {
  Fd folder;  // O_PATH
  struct stat folderStatus {};
  std::string folderPath;  // as reached, with no link in it
  std::string name;
  Fd file;  // O_PATH, a link not followed; none where nothing is there
  std::optional<struct stat> status;

  [[nodiscard]] std::string path() const { return joinPath(folderPath, name); }
};

/// Walks `path` from the root (a relative one from the working directory's real
/// path), each part opened O_PATH | O_NOFOLLOW in the folder before it and checked
/// with `rule` on that descriptor; links followed as the kernel would, the last
/// one only when `followLast`. Errors: the rule's (errnum() 0), and "open PATH:
/// cause" where an open of `path` would fail.
Result<Walk> walk(std::string_view path, OwnerRule& rule, bool followLast);

/// Checks with `rule` the folder a walk ended in, for a new file where nothing
/// is there, and the file there.
Result<void> checkTarget(const Walk& at, const OwnerRule& rule);

/// The user `uid` as an error names it: "NAME (uid N)", or "uid N" for a user
/// that has no name.
std::string describeUser(uid_t uid);

}  // namespace platform::store
