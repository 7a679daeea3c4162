// File-system lookups and changes with their errors, and the working directory.
#include "platform/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/env.h"
#include "platform/fd.h"
#include "platform/path.h"

namespace platform {

namespace {

/// Runs stat or lstat on the path; errors read "OP PATH: cause".
Result<struct stat> lookUp(std::string_view op, std::string_view path,
                           int (*call)(const char*, struct stat*)) {
  if (holdsNul(path)) {
    return Error(op, path, EINVAL);
  }
  const std::string owned(path);
  struct stat status {};
  if (retryOnInterrupt([&] { return call(owned.c_str(), &status); }) != 0) {
    return Error(op, path, errno);
  }
  return status;
}

// A name under /proc, such as the /proc/self/cwd that bash keeps after
// `cd /proc/self/cwd`, names the folder of whichever process reads it: a
// path stored under it would lead every other program elsewhere.
bool isUnderProc(std::string_view path) {
  const std::string cleaned = cleanPath(path);
  return cleaned == "/proc" || cleaned.starts_with("/proc/");
}

std::optional<std::string> workingDirectoryFromPwd() {
  const std::string_view pwd = environmentValue("PWD");
  if (!isAbsolutePath(pwd) || isUnderProc(pwd)) {
    return std::nullopt;
  }
  const Result<struct stat> dot = statPath(".");
  const Result<struct stat> named = statPath(pwd);
  if (!dot || !named || !sameFile(*dot, *named)) {
    return std::nullopt;
  }
  return std::string(pwd);
}

}  // namespace

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A path with a NUL would be read by the system only up to the NUL and name
// another file; EINVAL is the system's own answer to a name it cannot take.
bool holdsNul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

const char* fileKind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a folder";
    case S_IFIFO:
      return "a FIFO";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    case S_IFLNK:
      return "a symbolic link";
    default:
      return "a file of unknown kind";
  }
}

Result<OpenFile> openRegularFile(int folder, std::string_view name, int flags,
                                 std::string_view shown) {
  if (holdsNul(name)) {
    return Error("open", shown, EINVAL);
  }
  const std::string owned(name);
  // Without O_NONBLOCK the opening of a FIFO would wait for a writer.
  Fd fd(retryOnInterrupt(
      [&] { return ::openat(folder, owned.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
  if (!fd.valid()) {
    return Error("open", shown, errno);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return Error("stat", shown, errno);
  }
  if (!S_ISREG(status.st_mode)) {
    return notARegularFile(shown);
  }
  return OpenFile{std::move(fd), status};
}

// pread, so that a caller may read the file first and then write it from its
// start.
Result<std::string> readAll(int fd, std::string_view shown) {
  struct stat status {};
  const std::size_t hint = ::fstat(fd, &status) == 0 && status.st_size > 0
                               ? static_cast<std::size_t>(status.st_size)
                               : 0;
  // One byte past the size the file had, so that its end is found without a
  // second round.
  std::string content(hint + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == content.size()) {
      content.resize(content.size() * 2);
    }
    const ssize_t got = retryOnInterrupt([&] {
      return ::pread(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    });
    if (got < 0) {
      return Error("read", shown, errno);
    }
    if (got == 0) {
      content.resize(done);
      return content;
    }
    done += static_cast<std::size_t>(got);
  }
}

Error notARegularFile(std::string_view shown) {
  return Error("open", shown, "not a regular file");
}

Result<struct stat> statPath(std::string_view path) {
  return lookUp("stat", path, &::stat);
}

Result<struct stat> lstatPath(std::string_view path) {
  return lookUp("lstat", path, &::lstat);
}

Result<std::string> readLink(std::string_view path) {
  if (holdsNul(path)) {
    return Error("readlink", path, EINVAL);
  }
  const std::string owned(path);
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(owned.c_str(), buffer.data(), buffer.size());
    if (length < 0) {
      return Error("readlink", path, errno);
    }
    // A link as long as the buffer may have been cut short.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<std::string> realPath(std::string_view path) {
  if (holdsNul(path)) {
    return Error("realpath", path, EINVAL);
  }
  const std::string owned(path);
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(owned.c_str(), nullptr),
                                                             &std::free);
  if (resolved == nullptr) {
    return Error("realpath", path, errno);
  }
  return std::string(resolved.get());
}

Result<void> makeDirectory(std::string_view path, mode_t mode) {
  if (holdsNul(path)) {
    return Error("mkdir", path, EINVAL);
  }
  const std::string owned(path);
  if (retryOnInterrupt([&] { return ::mkdir(owned.c_str(), mode); }) != 0) {
    return Error("mkdir", path, errno);
  }
  return {};
}

Result<std::string> workingDirectory() {
  if (std::optional<std::string> pwd = workingDirectoryFromPwd()) {
    return std::move(*pwd);
  }
  const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (cwd == nullptr) {
    return Error("getcwd", errno);
  }
  return std::string(cwd.get());
}

}  // namespace platform
