// Whose folders, files and symbolic links a store may write through.
#include "platform/store/owner_rule.h"

#include <pwd.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/quote.h"

namespace platform::store {

namespace {

/// Enough for any entry of the user database a lookup here meets.
constexpr std::size_t kUserEntryBuffer = 16384;
/// Linux gives up on a path after this many symbolic links; so does the walk.
constexpr int kMaxLinkHops = 40;

/// The parts of `path` between its slashes, empty ones and "." left out.
std::deque<std::string> partsOf(std::string_view path) {
  std::deque<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return parts;
}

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
  if (Result<void> kept = keepOneUser(path, "symbolic link", owner); !kept) {
    return kept;
  }
  // Root goes on as that user would.
  linkOwner_ = owner;
  link_ = path;
  return {};
}

// A folder's owner may swap whatever lies in it for something else; below a
// user's folder, only that user's and root's may lie on the way, or that user
// could make root write into another user's folder. Modes are not looked at.
Result<void> OwnerRule::pass(std::string_view path, const struct stat& folder) {
  if (trusts(folder.st_uid)) {
    return {};
  }
  if (user_ != 0) {
    return ownedByAnotherUser(path, "folder", folder.st_uid);
  }
  return keepOneUser(path, "folder", folder.st_uid);
}

Result<void> OwnerRule::keepOneUser(std::string_view path, std::string_view what, uid_t owner) {
  if (!wayOwner_) {
    wayOwner_ = owner;
    wayWhat_ = what;
    return {};
  }
  if (owner == *wayOwner_) {
    return {};
  }
  return Error("open", path,
               std::string(what) + " owned by " + describeUser(owner) + " below a " + wayWhat_ +
                   " owned by " + describeUser(*wayOwner_));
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

namespace {

/// The walk of checkWayTo: it resolves the path as the kernel does, one part at
/// a time. A link's target takes the link's place among the parts still to
/// go, and ".." goes up from the folder reached, which holds no link.
class Way {
 public:
  explicit Way(std::deque<std::string> parts) : pending_(std::move(parts)) {}

  /// Checks the next part with `rule` and goes past it. False once the walk
  /// is over: every part passed, or one that cannot be looked up.
  Result<bool> step(OwnerRule& rule) {
    if (pending_.empty()) {
      return false;
    }
    const std::string part = std::move(pending_.front());
    pending_.pop_front();
    if (part == "..") {
      reached_ = folderOf(reached_);
      return true;
    }
    std::string next = reached_;
    if (next != "/") {
      next += '/';
    }
    next += part;
    const Result<struct stat> status = lstatPath(next);
    if (!status) {
      return false;
    }
    if (S_ISLNK(status->st_mode)) {
      return follow(next, *status, rule);
    }
    if (Result<void> passed = rule.pass(next, *status); !passed) {
      return std::move(passed).error();
    }
    reached_ = std::move(next);
    return true;
  }

 private:
  Result<bool> follow(const std::string& link, const struct stat& status, OwnerRule& rule) {
    if (Result<void> followed = rule.follow(link, status); !followed) {
      return std::move(followed).error();
    }
    const Result<std::string> target = readLink(link);
    if (!target || ++hops_ > kMaxLinkHops) {
      return false;
    }
    const std::deque<std::string> parts = partsOf(*target);
    pending_.insert(pending_.begin(), parts.begin(), parts.end());
    if (isAbsolutePath(*target)) {
      reached_.assign(1, '/');
    }
    return true;
  }

  std::deque<std::string> pending_;
  std::string reached_ = "/";
  int hops_ = 0;
};

}  // namespace

Result<void> checkWayTo(std::string_view folder, OwnerRule& rule) {
  std::deque<std::string> parts = partsOf(folder);
  if (!isAbsolutePath(folder)) {
    const Result<std::string> start = realPath(".");
    if (!start) {
      return {};
    }
    const std::deque<std::string> above = partsOf(*start);
    parts.insert(parts.begin(), above.begin(), above.end());
  }
  if (const Result<struct stat> top = lstatPath("/"); top) {
    if (Result<void> passed = rule.pass("/", *top); !passed) {
      return passed;
    }
  }
  Way way(std::move(parts));
  for (;;) {
    Result<bool> more = way.step(rule);
    if (!more) {
      return std::move(more).error();
    }
    if (!*more) {
      return {};
    }
  }
}

}  // namespace platform::store
