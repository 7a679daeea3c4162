// A temporary folder for file-system tests that is kept, and named, when a test fails.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace testsupport {

/// A fresh folder for one test. It is removed when the test passes and kept,
/// with its path printed, when the test fails, so the data can be looked at.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  /// path() and `relative` joined with "/".
  std::string operator/(std::string_view relative) const;

 private:
  std::string path_;
};

/// Writes `bytes` to `path`, replacing it; fails the test on error.
void writeFile(const std::string& path, std::string_view bytes);
/// The whole content of `path`; fails the test on error.
std::string readFile(const std::string& path);
/// The names in a folder, links not followed.
std::set<std::string> namesIn(const std::string& folder);

}  // namespace testsupport
