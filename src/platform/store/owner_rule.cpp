// Whose folders, files and symbolic links a store may write through.
#include "platform/store/owner_rule.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>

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

/// Opens `name` in `folder` as a walk does and looks it up; "open SHOWN: cause".
Result<void> openPart(int folder, const char* name, Fd& fd, struct stat& status,
                      std::string_view shown) {
  fd =
      Fd(retryOnInterrupt([&] { return ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
    return Error("open", shown, errno);
  }
  return {};
}

/// The target of the link open as `link`, read through that descriptor.
Result<std::string> linkTarget(const Fd& link, std::string_view shown) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
  if (length < 0 || static_cast<std::size_t>(length) == target.size()) {
    return Error("open", shown, length < 0 ? errno : ENAMETOOLONG);
  }
  target.resize(static_cast<std::size_t>(length));
  return target;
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
  TRY(onTheWay(path, "symbolic link", owner));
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

// As the kernel resolves a path: a link's target takes the link's place among
// the parts to go, ".." goes up from the folder reached, and each part is checked
// on the descriptor the next step works from, so none can be swapped between.
Result<Walk> walk(std::string_view path, OwnerRule& rule, bool followLast) {
  if (holdsNul(path)) {
    return Error("open", path, EINVAL);
  }
  std::string rest(path);
  if (!isAbsolutePath(path)) {
    const Result<std::string> start = realPath(".");
    if (!start) {
      return Error("open", path, start.error().errnum());
    }
    rest = *start + "/" + rest;
  }
  Walk at;
  const auto toRoot = [&]() -> Result<void> {
    at.folderPath.assign(1, '/');  // not = "/", which GCC 12 at -O3 takes for an overlapping copy
    return openPart(AT_FDCWD, "/", at.folder, at.folderStatus, path);
  };
  TRY(toRoot());
  TRY(rule.pass("/", at.folderStatus));
  for (int hops = 0;;) {
    const std::size_t slash = rest.find('/');
    at.name = rest.substr(0, slash);
    rest.erase(0, slash == std::string::npos ? slash : slash + 1);
    const bool last = rest.find_first_not_of('/') == std::string::npos;
    if (last && (at.name.empty() || at.name == "." || at.name == "..")) {
      return Error("open", path, EISDIR);
    }
    if (at.name.empty() || at.name == ".") {
      continue;
    }
    const std::string next = at.name == ".." ? folderOf(at.folderPath) : at.path();
    Fd part;
    struct stat status {};
    if (Result<void> opened = openPart(at.folder.get(), at.name.c_str(), part, status, path);
        !opened) {
      if (last && opened.error().errnum() == ENOENT) {
        return at;  // the file to make
      }
      return std::move(opened).error();
    }
    if (S_ISLNK(status.st_mode) && (!last || followLast)) {
      TRY(rule.follow(next, status));
      if (++hops > kMaxLinkHops) {
        return Error("open", path, ELOOP);
      }
      TRY_ASSIGN(const std::string target, linkTarget(part, path));
      if (isAbsolutePath(target)) {
        TRY(toRoot());
      }
      rest.insert(0, target + "/");
      continue;
    }
    if (last) {
      if (followLast && S_ISDIR(status.st_mode)) {
        return Error("open", path, EISDIR);
      }
      at.file = std::move(part);
      at.status = status;
      return at;
    }
    TRY(rule.pass(next, status));
    at.folder = std::move(part);
    at.folderStatus = status;
    at.folderPath = next;
  }
}

Result<void> checkTarget(const Walk& at, const OwnerRule& rule) {
  TRY(rule.checkFolder(at.folderPath, at.folderStatus, !at.status));
  return at.status ? rule.checkFile(at.path(), *at.status) : Result<void>();
}

}  // namespace platform::store
