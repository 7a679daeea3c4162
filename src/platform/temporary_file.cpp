// The new file of a replacement, made apart from the file it is to replace.
#include "platform/temporary_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/hex.h"

namespace platform {

namespace {

/// Attempts at finding an unused name for the new file.
constexpr int kMaxTempNameAttempts = 100;
/// Random bytes in a temporary name, written as twice as many hex digits.
constexpr std::size_t kTempNameRandomBytes = 8;
constexpr const char* kTempNameSuffix = ".tmp";
constexpr const char* kProcSelfFd = "/proc/self/fd/";
constexpr mode_t kNewFileMode = 0600;

/// "TARGET.<16 random hex digits>.tmp"; the digits come from the kernel's
/// random source. The error is the errno of a failed read of it.
Result<std::string> freshTempName(const std::string& target) {
  unsigned char random[kTempNameRandomBytes];
  const ssize_t got = retryOnInterrupt([&] { return ::getrandom(random, sizeof random, 0); });
  if (got != static_cast<ssize_t>(sizeof random)) {
    return Error("getrandom", got < 0 ? errno : EIO);
  }
  std::string name = target + ".";
  for (const unsigned char byte : random) {
    appendHexByte(name, byte, kLowerHexDigits);
  }
  return name + kTempNameSuffix;
}

}  // namespace

Result<TemporaryFile> TemporaryFile::createUnnamed(const std::string& folder,
                                                   std::string_view shown) {
  // The unnamed file is given its name through its entry in /proc; without
  // /proc only a privileged process could, so such a system gets a named one.
  if (::access(kProcSelfFd, X_OK) != 0) {
    return Error("open", shown, EOPNOTSUPP);
  }
  Fd fd(retryOnInterrupt(
      [&] { return ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFileMode); }));
  if (fd.valid()) {
    return TemporaryFile(std::move(fd), "");
  }
  // EISDIR and EINVAL come from kernels that do not know O_TMPFILE.
  const int errnum = errno;
  return Error("open", shown, errnum == EISDIR || errnum == EINVAL ? EOPNOTSUPP : errnum);
}

Result<TemporaryFile> TemporaryFile::createNamed(const std::string& target,
                                                 std::string_view shown) {
  for (int attempt = 0; attempt < kMaxTempNameAttempts; ++attempt) {
    Result<std::string> candidate = freshTempName(target);
    if (!candidate) {
      return Error("open", shown, candidate.error().errnum());
    }
    Fd fd(retryOnInterrupt([&] {
      return ::open(candidate->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    }));
    if (fd.valid()) {
      return TemporaryFile(std::move(fd), std::move(*candidate));
    }
    if (errno != EEXIST) {
      return Error("open", shown, errno);
    }
  }
  return Error("open", shown, EEXIST);
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::move(other.fd_)), name_(std::exchange(other.name_, {})) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    remove();
    fd_ = std::move(other.fd_);
    name_ = std::exchange(other.name_, {});
  }
  return *this;
}

TemporaryFile::~TemporaryFile() {
  remove();
}

void TemporaryFile::remove() {
  fd_ = Fd();
  if (!name_.empty()) {
    ::unlink(name_.c_str());
    name_.clear();
  }
}

Result<void> TemporaryFile::linkAs(const std::string& name, std::string_view shown) {
  const std::string self = kProcSelfFd + std::to_string(fd_.get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return Error("link", shown, errno);
  }
  return {};
}

Result<void> TemporaryFile::linkBeside(const std::string& target, std::string_view shown) {
  for (int attempt = 0; attempt < kMaxTempNameAttempts; ++attempt) {
    Result<std::string> candidate = freshTempName(target);
    if (!candidate) {
      return Error("link", shown, candidate.error().errnum());
    }
    Result<void> linked = linkAs(*candidate, shown);
    if (linked) {
      name_ = std::move(*candidate);
      return {};
    }
    if (linked.error().errnum() != EEXIST) {
      return linked;
    }
  }
  return Error("link", shown, EEXIST);
}

}  // namespace platform
