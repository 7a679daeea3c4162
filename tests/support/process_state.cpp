// Test helpers that change the environment or working directory for one test, or run a child.
#include "support/process_state.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

namespace {

// Changes process-wide state for a test and undoes it, or confines the change to a forked child.
// The two scoped classes record the earlier state before they change it and restore it in their
// destructors. runInChild brings a string back through a pipe and judges the child by its exit
// status. The user changes can't be undone, so they belong inside such a child.
constexpr uid_t kNobody = 65534;

void writeAllToFd(int fd, const std::string& text) {
  std::size_t done = 0;
  // A pipe may take only part of the text, so each round continues at `done`.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string readAllFromFd(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

// Records only the state before the first change: with A=1, then set to 2 and to 3, the saved
// value stays 1.
void ScopedEnv::remember(const std::string& name) {
  for (const auto& entry : saved_) {
    if (entry.first == name) {
      return;
    }
  }
  const char* value = ::getenv(name.c_str());
  saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

// Holds the earlier directory as an open descriptor, not as a path, so the way back still works if
// that directory is renamed meanwhile.
ScopedWorkingDirectory::ScopedWorkingDirectory(const std::string& path)
    : previous_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (previous_ < 0) {
    ADD_FAILURE() << "cannot open the working directory";
  }
  if (::chdir(path.c_str()) != 0) {
    ADD_FAILURE() << "chdir " << path << " failed";
  }
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
  if (previous_ < 0) {
    return;
  }
  if (::fchdir(previous_) != 0) {
    ADD_FAILURE() << "cannot return to the earlier working directory";
  }
  ::close(previous_);
}

// An expectation that fails inside `body` is noted only in the child's copy of the test state, so
// `body` should return whatever the caller has to check.
std::string runInChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string result;
    try {
      result = body();
    } catch (...) {
      ::_exit(3);
    }
    writeAllToFd(fds[1], result);
    ::_exit(0);
  }
  ::close(fds[1]);
  // Read to the end before waiting: a child with more text than the pipe holds would block in
  // write while the parent blocked in waitpid. The end of the data shows only because the parent
  // has closed its own write end.
  std::string result = readAllFromFd(fds[0]);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the child process ended abnormally (status " << status << ")";
  }
  return result;
}

bool dropPrivileges() {
  if (::geteuid() != 0) {
    return true;
  }
  return becomeUser(kNobody, kNobody, {});
}

bool becomeUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  // The user changes last, because setting the groups needs the root rights that this step gives
  // up. Setting real, effective and saved ids together leaves no id to return to.
  return ::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

}  // namespace testsupport
