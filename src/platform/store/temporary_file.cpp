// The new file of a replacement, made apart from the file it is to replace.
#include "platform/store/temporary_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "platform/c_handle.h"
#include "platform/hex.h"

namespace platform::store {

namespace {

/// Attempts at finding an unused name for the new file.
constexpr int kMaxTempNameAttempts = 100;
/// Random bytes in a temporary name, written as twice as many hex digits.
constexpr std::size_t kTempNameRandomBytes = 8;
constexpr std::string_view kTempNameSuffix = ".tmp";
constexpr const char* kProcSelfFd = "/proc/self/fd/";
constexpr mode_t kNewFileMode = 0600;
/// A temporary file lives from its link to its rename, a named one from its
/// making to its rename: well under a second. One this old is a leftover.
constexpr std::time_t kStaleAfterSeconds = 60;

/// ".<16 random hex digits>.tmp", the part a temporary name adds to the name
/// of the file it replaces; the digits come from the kernel's random source.
Result<std::string> freshTempSuffix() {
  unsigned char random[kTempNameRandomBytes];
  const ssize_t got = retryOnInterrupt([&] { return ::getrandom(random, sizeof random, 0); });
  if (got != static_cast<ssize_t>(sizeof random)) {
    return Error("getrandom", got < 0 ? errno : EIO);
  }
  std::string suffix = ".";
  for (const unsigned char byte : random) {
    appendHexByte(suffix, byte, kLowerHexDigits);
  }
  suffix += kTempNameSuffix;
  return suffix;
}

/// Whether `entry` is a temporary name of the file `name`.
bool isTempNameOf(std::string_view entry, std::string_view name) {
  constexpr std::size_t kDigits = 2 * kTempNameRandomBytes;
  return entry.size() == name.size() + 1 + kDigits + kTempNameSuffix.size() &&
         entry.starts_with(name) && entry[name.size()] == '.' && entry.ends_with(kTempNameSuffix) &&
         entry.substr(name.size() + 1, kDigits).find_first_not_of(kLowerHexDigits) ==
             std::string_view::npos;
}

/// Gives the unnamed file `fd` the name `name` in `folder`, through its entry
/// in /proc.
Result<void> linkAs(int fd, int folder, const std::string& name, std::string_view shown) {
  const std::string self = kProcSelfFd + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return Error("link", shown, errno);
  }
  return {};
}

}  // namespace

TemporaryFile::~TemporaryFile() {
  static_cast<void>(remove());
}

// The mode 0600 is masked by the umask.
Result<void> TemporaryFile::create(std::string_view shown) {
  // Without /proc only a privileged process could name an unnamed file, so
  // such a system gets a named one.
  if (::access(kProcSelfFd, X_OK) == 0) {
    fd_ = Fd(retryOnInterrupt(
        [&] { return ::openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode); }));
    const int errnum = errno;
    // EISDIR and EINVAL come from kernels that do not know O_TMPFILE.
    if (fd_.valid()) {
      return {};
    }
    if (errnum != EOPNOTSUPP && errnum != EISDIR && errnum != EINVAL) {
      return Error("open", shown, errnum);
    }
  }
  return takeFreshName([&](const std::string& candidate) -> Result<void> {
    fd_ = Fd(retryOnInterrupt([&] {
      return ::openat(folder_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      kNewFileMode);
    }));
    return fd_.valid() ? Result<void>() : Error("open", shown, errno);
  });
}

template <typename Make>
Result<void> TemporaryFile::takeFreshName(Make make) {
  if (!held_) {
    held_.emplace();
  }
  Result<void> made;
  for (int attempt = 0; attempt < kMaxTempNameAttempts; ++attempt) {
    TRY_ASSIGN(std::string suffix, freshTempSuffix());
    made = make(name_ + suffix);
    if (made) {
      suffix_ = std::move(suffix);
      return {};
    }
    if (made.error().errnum() != EEXIST) {
      break;
    }
  }
  return made;
}

// A new file linked to its name appears whole or not at all; no call replaces a
// name by an unnamed file, so a file that is there is replaced under a temporary name.
Result<void> TemporaryFile::putInPlace(bool replacing, std::string_view shown) {
  if (suffix_.empty() && !replacing) {
    Result<void> linked = linkAs(fd(), folder_, name_, shown);
    if (linked) {
      // In place and flushed: a failed close loses nothing of it.
      fd_ = Fd();
      return {};
    }
    // A file that another store made meanwhile is replaced: the last store wins.
    if (linked.error().errnum() != EEXIST) {
      return linked;
    }
  }
  if (suffix_.empty()) {
    TRY(takeFreshName(
        [&](const std::string& candidate) { return linkAs(fd(), folder_, candidate, shown); }));
  }
  TRY(fd_.close(shown));
  if (::renameat(folder_, (name_ + suffix_).c_str(), folder_, name_.c_str()) != 0) {
    return Error("rename", shown, errno);
  }
  suffix_.clear();
  return {};
}

Result<void> TemporaryFile::remove() {
  fd_ = Fd();
  return suffix_.empty() ? Result<void>() : unlinkName(name_ + std::exchange(suffix_, {}));
}

Result<void> TemporaryFile::unlinkName(const std::string& temporary) const {
  if (::unlinkat(folder_, temporary.c_str(), 0) == 0 || errno == ENOENT) {
    return {};
  }
  const int errnum = errno;
  return Error("unlink", target_ + temporary.substr(name_.size()), errnum);
}

// Only a kill or a crash leaves such a file; one younger than a minute may be
// another store's still at work, which keeps it.
Result<void> TemporaryFile::removeStale(std::optional<uid_t> fileOwner) const {
  const int listing =
      retryOnInterrupt([&] { return ::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (listing < 0) {
    return {};
  }
  const CHandle<DIR, &::closedir> dir(::fdopendir(listing));
  if (dir == nullptr) {
    ::close(listing);
    return {};
  }
  const uid_t user = ::geteuid();
  const std::time_t now = std::time(nullptr);
  Result<void> result;
  while (const dirent* entry = ::readdir(dir.get())) {
    struct stat status {};
    if (!isTempNameOf(entry->d_name, name_) ||
        ::fstatat(folder_, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || (status.st_uid != user && status.st_uid != fileOwner) ||
        now - status.st_mtime <= kStaleAfterSeconds) {
      continue;
    }
    if (Result<void> removed = unlinkName(entry->d_name); !removed && result) {
      result = std::move(removed);
    }
  }
  return result;
}

}  // namespace platform::store
