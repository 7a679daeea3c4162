// Test helpers that change the environment or working directory for one test, or run a child.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

/// Sets and unsets environment variables for one test and puts every one it
/// touched back to its earlier value (or unset state) when it goes.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

/// Changes the working directory for one test and returns to the earlier one
/// when it goes. Fails the test when either change fails.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string& path);
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;
  ~ScopedWorkingDirectory();

 private:
  int previous_ = -1;
};

/// Runs `body` in a forked child and returns the text it returned, so that a
/// test may change limits, privileges or the working directory without
/// affecting the test program. Fails the test when the child does not end
/// normally.
std::string runInChild(const std::function<std::string()>& body);

/// In a child: when running as root, gives up root for user and group 65534
/// (nobody). Returns false when that fails. Without root there is nothing to
/// give up, and the caller's own permissions are those of an ordinary user.
bool dropPrivileges();

/// In a child run as root: becomes user `uid` with primary group `gid` and the
/// supplementary groups `groups`, for good. Returns false when that fails.
bool becomeUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);

}  // namespace testsupport
