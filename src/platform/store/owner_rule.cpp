// Whose folders, files and symbolic links a store may write through.
#include "platform/store/owner_rule.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/quote.h"

namespace platform::store {

namespace {

/// Enough for any entry of the user database a lookup here meets.
constexpr std::size_t kUserEntryBuffer = 16384;

Error ownedByAnotherUser(std::string_view path, std::string_view what, uid_t owner) {
  return Error("open", path, std::string(what) + " owned by another user, " + describeUser(owner));
}

}  // namespace

std::string describeUser(uid_t uid) {
  std::vector<char> buffer(kUserEntryBuffer);
  passwd entry{};
  passwd* found = nullptr;
  std::string number = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || *found->pw_name == '\0') {
    return number;
  }
  // The name comes from the user database, which may be a network's.
  return escapeBytes(found->pw_name) + " (" + number + ")";
}

// The rule is the kernel's for symbolic links in shared folders, applied to
// every folder, and to the folder and the file as well. Root may write through
// anyone's folder and file; once it follows a user's link, only to what that
// user owns, so that a user's link cannot make root write a file the user
// could not.
OwnerRule OwnerRule::forThisProcess() {
  return OwnerRule(::geteuid());
}

Result<void> OwnerRule::follow(std::string_view path, const struct stat& link) {
  const uid_t owner = link.st_uid;
  if (trusts(owner) || (linkOwner_ && owner == *linkOwner_)) {
    return {};
  }
  if (user_ != 0 || linkOwner_) {
    return ownedByAnotherUser(path, "symbolic link", owner);
  }
  // Root goes on as that user would.
  linkOwner_ = owner;
  link_ = path;
  return {};
}

Result<void> OwnerRule::checkFolder(std::string_view path, const struct stat& folder,
                                    bool newFile) const {
  if (user_ != 0) {
    if (trusts(folder.st_uid)) {
      return {};
    }
    return ownedByAnotherUser(path, "folder", folder.st_uid);
  }
  // An existing file is checked by its own owner: a user may own a file in a
  // folder that is not theirs, and write it.
  if (!linkOwner_ || !newFile || folder.st_uid == *linkOwner_) {
    return {};
  }
  return namesOthers("a file in a folder", folder.st_uid);
}

Result<void> OwnerRule::checkFile(std::string_view path, const struct stat& file) const {
  if (user_ != 0) {
    if (trusts(file.st_uid)) {
      return {};
    }
    return ownedByAnotherUser(path, "file", file.st_uid);
  }
  if (!linkOwner_ || file.st_uid == *linkOwner_) {
    return {};
  }
  return namesOthers("a file", file.st_uid);
}

Error OwnerRule::namesOthers(std::string_view what, uid_t owner) const {
  return Error("open", link_,
               "symbolic link owned by " + describeUser(*linkOwner_) + " names " +
                   std::string(what) + " owned by " + describeUser(owner));
}

}  // namespace platform::store
