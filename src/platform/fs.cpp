// File-system lookups and changes with their errors, and the working directory.
#include "platform/fs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/c_handle.h"
#include "platform/env.h"
#include "platform/path.h"

namespace platform {

namespace {

/// Runs `call` on the path as a C string, retrying while it is interrupted.
/// Error: "OP PATH: cause" when the call returns a negative number.
template <typename Call>
Result<void> onPath(std::string_view op, std::string_view path, Call call) {
  if (holdsNul(path)) {
    return Error(op, path, EINVAL);
  }
  const std::string owned(path);
  if (retryOnInterrupt([&] { return call(owned.c_str()); }) < 0) {
    return Error(op, path, errno);
  }
  return {};
}

// A name under /proc, such as the /proc/self/cwd that bash keeps after
// `cd /proc/self/cwd`, names the folder of whichever process reads it: a
// path stored under it would lead every other program elsewhere.
bool namesTheWorkingDirectory(std::string_view pwd) {
  const std::string cleaned = cleanPath(pwd);
  if (!isAbsolutePath(pwd) || cleaned == "/proc" || cleaned.starts_with("/proc/")) {
    return false;
  }
  const Result<struct stat> dot = statPath(".");
  const Result<struct stat> named = statPath(pwd);
  return dot && named && sameFile(*dot, *named);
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
  static constexpr std::pair<mode_t, const char*> kKinds[] = {
      {S_IFREG, "a regular file"},     {S_IFDIR, "a folder"},       {S_IFIFO, "a FIFO"},
      {S_IFCHR, "a character device"}, {S_IFBLK, "a block device"}, {S_IFSOCK, "a socket"},
      {S_IFLNK, "a symbolic link"},
  };
  const auto* kind =
      std::ranges::find(kKinds, mode & S_IFMT, &std::pair<mode_t, const char*>::first);
  return kind != std::end(kKinds) ? kind->second : "a file of unknown kind";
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
  const off_t size = ::fstat(fd, &status) == 0 ? std::max<off_t>(status.st_size, 0) : 0;
  // One byte past the size the file had, so that its end is found in one round.
  std::string content(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t done = 0;
  for (;;) {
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
    if (done == content.size()) {
      content.resize(content.size() * 2);
    }
  }
}

Error notARegularFile(std::string_view shown) {
  return Error("open", shown, "not a regular file");
}

Result<struct stat> statPath(std::string_view path) {
  struct stat status {};
  TRY(onPath("stat", path, [&](const char* name) { return ::stat(name, &status); }));
  return status;
}

Result<std::string> realPath(std::string_view path) {
  CHandle<char, ::free> resolved;
  TRY(onPath("realpath", path, [&](const char* name) {
    resolved.reset(::realpath(name, nullptr));
    return resolved != nullptr ? 0 : -1;
  }));
  return std::string(resolved.get());
}

Result<std::string> workingDirectory() {
  if (const std::string_view pwd = environmentValue("PWD"); namesTheWorkingDirectory(pwd)) {
    return std::string(pwd);
  }
  const CHandle<char, ::free> cwd(::getcwd(nullptr, 0));
  if (cwd == nullptr) {
    return Error("getcwd", errno);
  }
  return std::string(cwd.get());
}

}  // namespace platform
