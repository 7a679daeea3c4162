// Whose folders, files and symbolic links a store may write through.
#include "platform/store/owner_rule.h"

#include <pwd.h>
#include <unistd.h>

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

// The kernel's rule for symbolic links in shared folders, applied to every
// folder, link and file on the way: whoever owns a folder may swap what lies in
// it. Modes are not looked at.
OwnerRule OwnerRule::forThisProcess() {
  return OwnerRule(::geteuid());
}

// Once root follows a user's link it goes on as that user would, so that the
// link cannot make root write a file the user could not.
Result<void> OwnerRule::follow(std::string_view path, const struct stat& link) {
  const uid_t owner = link.st_uid;
  if (!link_.empty() && !trusts(owner) && owner != wayOwner_) {
    return ownedByAnotherUser(path, "symbolic link", owner);
  }
  if (Result<void> passed = onTheWay(path, "symbolic link", owner); !passed) {
    return passed;
  }
  if (link_.empty() && !trusts(owner)) {
    link_ = path;
  }
  return {};
}

Result<void> OwnerRule::pass(std::string_view path, const struct stat& folder) {
  return onTheWay(path, "folder", folder.st_uid);
}

// Below a user's folder only that user's and root's may lie on the way, or
// that user could make root write into a third user's folder.
Result<void> OwnerRule::onTheWay(std::string_view path, std::string_view what, uid_t owner) {
  if (trusts(owner) || owner == wayOwner_) {
    return {};
  }
  if (user_ != 0) {
    return ownedByAnotherUser(path, what, owner);
  }
  if (!wayOwner_) {
    wayOwner_ = owner;
    wayWhat_ = what;
    return {};
  }
  return Error("open", path,
               std::string(what) + " owned by " + describeUser(owner) + " below a " + wayWhat_ +
                   " owned by " + describeUser(*wayOwner_));
}

// A user may own and write a file in a folder that is not theirs, so root
// checks the folder only for a new file.
Result<void> OwnerRule::checkFolder(std::string_view path, const struct stat& folder,
                                    bool newFile) const {
  return checkEnd(path, "folder", folder.st_uid, newFile ? "a file in a folder" : nullptr);
}

Result<void> OwnerRule::checkFile(std::string_view path, const struct stat& file) const {
  return checkEnd(path, "file", file.st_uid, "a file");
}

Result<void> OwnerRule::checkEnd(std::string_view path, std::string_view what, uid_t owner,
                                 const char* named) const {
  if (user_ != 0) {
    return trusts(owner) ? Result<void>() : ownedByAnotherUser(path, what, owner);
  }
  // The user whose link root followed is the one it trusts on the way.
  if (named == nullptr || link_.empty() || owner == wayOwner_) {
    return {};
  }
  return Error("open", link_,
               "symbolic link owned by " + describeUser(*wayOwner_) + " names " + named +
                   " owned by " + describeUser(owner));
}

// The path is resolved as the kernel does, one part at a time: a link's target
// takes the link's place among the parts still to go, and ".." goes up from
// the folder reached, which holds no link.
Result<void> checkWayTo(std::string_view folder, OwnerRule& rule) {
  std::string rest(folder);
  if (!isAbsolutePath(folder)) {
    const Result<std::string> start = realPath(".");
    if (!start) {
      return {};
    }
    rest = *start + "/" + rest;
  }
  if (const Result<struct stat> top = lstatPath("/"); top) {
    if (Result<void> passed = rule.pass("/", *top); !passed) {
      return passed;
    }
  }
  std::string reached = "/";
  for (int hops = 0; !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string part = rest.substr(0, slash);
    rest.erase(0, slash == std::string::npos ? slash : slash + 1);
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      reached = folderOf(reached);
      continue;
    }
    const std::string next = joinPath(reached, part);
    const Result<struct stat> status = lstatPath(next);
    if (!status) {
      return {};
    }
    if (!S_ISLNK(status->st_mode)) {
      if (Result<void> passed = rule.pass(next, *status); !passed) {
        return passed;
      }
      reached = next;
      continue;
    }
    if (Result<void> followed = rule.follow(next, *status); !followed) {
      return followed;
    }
    const Result<std::string> target = readLink(next);
    if (!target || ++hops > kMaxLinkHops) {
      return {};
    }
    if (isAbsolutePath(*target)) {
      reached.assign(1, '/');  // not = "/", which GCC 12 at -O3 takes for an overlapping copy
    }
    rest.insert(0, *target + "/");
  }
  return {};
}

// Links are followed by their text, so that errors name the paths the user
// gave them.
Result<WrittenFile> checkWayToFile(std::string_view path, OwnerRule& rule) {
  std::string current(path);
  std::string checkedFolder;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    // Each folder a link leads into is checked from the root, as the first
    // one is: whoever may swap a link or the file in it decides where the
    // bytes go.
    if (const std::string folder = folderOf(current); folder != checkedFolder) {
      if (Result<void> way = checkWayTo(folder, rule); !way) {
        return std::move(way).error();
      }
      checkedFolder = folder;
    }
    const Result<struct stat> status = lstatPath(current);
    if (!status && status.error().errnum() != ENOENT) {
      return Error("open", path, status.error().errnum());
    }
    // Nothing there, or a dangling link, is the file to create; a missing
    // folder shows up when the folder is opened.
    if (!status || !S_ISLNK(status->st_mode)) {
      if (status && S_ISDIR(status->st_mode)) {
        return Error("open", path, EISDIR);
      }
      return WrittenFile{current, status ? std::optional(*status) : std::nullopt};
    }
    if (Result<void> allowed = rule.follow(current, *status); !allowed) {
      return std::move(allowed).error();
    }
    const Result<std::string> target = readLink(current);
    if (!target) {
      return Error("open", path, target.error().errnum());
    }
    current = linkedPath(current, *target);
  }
  return Error("open", path, ELOOP);
}

}  // namespace platform::store
