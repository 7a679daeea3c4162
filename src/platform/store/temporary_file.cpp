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
  if (entry.size() != name.size() + 1 + kDigits + kTempNameSuffix.size() ||
      entry.substr(0, name.size()) != name || entry[name.size()] != '.' ||
      entry.substr(entry.size() - kTempNameSuffix.size()) != kTempNameSuffix) {
    return false;
  }
  for (const char c : entry.substr(name.size() + 1, kDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

using Dir = CHandle<DIR, &::closedir>;

}  // namespace

// The mode 0600 is masked by the umask. The folder's descriptor, not its
// path, so that the folder whose owner was checked is the one written in.
Result<TemporaryFile> TemporaryFile::createUnnamed(int folder, std::string_view shown) {
  // The unnamed file is given its name through its entry in /proc; without
  // /proc only a privileged process could, so such a system gets a named one.
  if (::access(kProcSelfFd, X_OK) != 0) {
    return Error("open", shown, EOPNOTSUPP);
  }
  Fd fd(retryOnInterrupt(
      [&] { return ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode); }));
  if (fd.valid()) {
    return TemporaryFile(folder, std::move(fd), "", "");
  }
  // EISDIR and EINVAL come from kernels that do not know O_TMPFILE.
  const int errnum = errno;
  return Error("open", shown, errnum == EISDIR || errnum == EINVAL ? EOPNOTSUPP : errnum);
}

Result<TemporaryFile> TemporaryFile::createNamed(int folder, std::string_view name,
                                                 std::string_view target, std::string_view shown) {
  for (int attempt = 0; attempt < kMaxTempNameAttempts; ++attempt) {
    Result<std::string> suffix = freshTempSuffix();
    if (!suffix) {
      return std::move(suffix).error();
    }
    std::string candidate = std::string(name) + *suffix;
    Fd fd(retryOnInterrupt([&] {
      return ::openat(folder, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                      kNewFileMode);
    }));
    if (fd.valid()) {
      return TemporaryFile(folder, std::move(fd), std::move(candidate),
                           std::string(target) + *suffix);
    }
    if (errno != EEXIST) {
      return Error("open", shown, errno);
    }
  }
  return Error("open", shown, EEXIST);
}

// Only a kill or a crash leaves such a file; one younger than a minute may be
// another store's still at work, which keeps it.
Result<void> TemporaryFile::removeStale(int folder, std::string_view name, std::string_view target,
                                        uid_t user, std::optional<uid_t> fileOwner) {
  const int listing =
      retryOnInterrupt([&] { return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (listing < 0) {
    return {};
  }
  const Dir dir(::fdopendir(listing));
  if (dir == nullptr) {
    ::close(listing);
    return {};
  }
  const auto ours = [&](uid_t owner) {
    return owner == user || (fileOwner && owner == *fileOwner);
  };
  const std::time_t now = std::time(nullptr);
  Result<void> result;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!isTempNameOf(entry->d_name, name)) {
      continue;
    }
    struct stat status {};
    if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || !ours(status.st_uid) ||
        now - status.st_mtime <= kStaleAfterSeconds) {
      continue;
    }
    if (::unlinkat(folder, entry->d_name, 0) != 0 && errno != ENOENT && result) {
      const std::string_view found(entry->d_name);
      result = Error("unlink", std::string(target) + std::string(found.substr(name.size())), errno);
    }
  }
  return result;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : folder_(other.folder_),
      fd_(std::move(other.fd_)),
      name_(std::exchange(other.name_, {})),
      path_(std::exchange(other.path_, {})) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    static_cast<void>(remove());
    folder_ = other.folder_;
    fd_ = std::move(other.fd_);
    name_ = std::exchange(other.name_, {});
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TemporaryFile::~TemporaryFile() {
  static_cast<void>(remove());
}

Result<void> TemporaryFile::remove() {
  fd_ = Fd();
  if (name_.empty()) {
    return {};
  }
  const int removed = ::unlinkat(folder_, name_.c_str(), 0);
  const int errnum = errno;
  name_.clear();
  if (removed != 0 && errnum != ENOENT) {
    return Error("unlink", path_, errnum);
  }
  return {};
}

Result<void> TemporaryFile::linkAs(std::string_view name, std::string_view shown) {
  const std::string self = kProcSelfFd + std::to_string(fd_.get());
  const std::string owned(name);
  if (::linkat(AT_FDCWD, self.c_str(), folder_, owned.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return Error("link", shown, errno);
  }
  return {};
}

Result<void> TemporaryFile::linkBeside(std::string_view name, std::string_view target,
                                       std::string_view shown) {
  for (int attempt = 0; attempt < kMaxTempNameAttempts; ++attempt) {
    Result<std::string> suffix = freshTempSuffix();
    if (!suffix) {
      return std::move(suffix).error();
    }
    std::string candidate = std::string(name) + *suffix;
    Result<void> linked = linkAs(candidate, shown);
    if (linked) {
      name_ = std::move(candidate);
      path_ = std::string(target) + *suffix;
      return {};
    }
    if (linked.error().errnum() != EEXIST) {
      return linked;
    }
  }
  return Error("link", shown, EEXIST);
}

Result<void> TemporaryFile::renameOver(std::string_view name, std::string_view shown) {
  const std::string owned(name);
  if (::renameat(folder_, name_.c_str(), folder_, owned.c_str()) != 0) {
    return Error("rename", shown, errno);
  }
  name_.clear();
  return {};
}

Error withTemporaryLeft(const Error& failure, const Error& removal) {
  return failure.suffixed("; the temporary file stays behind: " + removal.message());
}

}  // namespace platform::store
