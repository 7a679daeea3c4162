// Tests of the upload folder check and its absolute form.
#include "configloader/ValidateUploadDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/process_state.h"
#include "support/result_text.h"
#include "support/temp_dir.h"

namespace configloader {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::ScopedWorkingDirectory;
using testsupport::TempDir;

/// The result of a call in one line, for comparing in one go.
std::string describe(const Result<std::string>& result) {
  // The prefix keeps the two outcomes apart, so a path can never be mistaken for a message with
  // the same text.
  return result ? "ok " + *result : "error " + result.error().message();
}

/// A temporary folder, with links resolved, holding the layout the tests use.
class ValidateUploadDirTest : public testing::Test {
 protected:
  // The tests compare paths as text. The system reports a working directory with its links
  // resolved, so a link inside the temporary path itself would make the expected texts differ.
  ValidateUploadDirTest() : root_(fs::canonical(tmp_.path()).string()) {
    fs::create_directories(root_ + "/work/sub");
    fs::create_directories(root_ + "/data");
    testsupport::writeFile(root_ + "/work/file.txt", "x");
    fs::create_directory_symlink(root_ + "/data", root_ + "/work/link-to-data");
    fs::create_symlink(root_ + "/work/file.txt", root_ + "/work/link-to-file");
    // Creating a symbolic link does not check its target, so this one may point to a name that is
    // never created.
    fs::create_symlink(root_ + "/nowhere", root_ + "/work/dangling");
  }

  // Has to stay declared before root_: members are initialised in the order of declaration, and
  // root_ is computed from tmp_.path().
  TempDir tmp_;
  const std::string root_;
};

TEST_F(ValidateUploadDirTest, Paths) {
  struct Case {
    const char* name;
    const char* typed;     // "{root}" stands for the temporary folder
    const char* expected;  // describe() of the result
  };
  // A good result is absolute and cleaned by text: "./sub//../sub/" loses the dot and the empty
  // part, ".." cancels the first "sub", and the working directory goes in front. Links are not
  // resolved. Errors quote the path as typed, and the trailing slash of "file.txt/" still counts
  // in the lookup: it changes the error from "is not a directory" to one from stat.
  const Case cases[] = {
      {"dot gives the working directory", ".", "ok {root}/work"},
      {"relative folder", "sub", "ok {root}/work/sub"},
      {"relative folder with dots and slashes", "./sub//../sub/", "ok {root}/work/sub"},
      {"dot-dot leaves the working directory", "../data", "ok {root}/data"},
      {"absolute folder", "{root}/data", "ok {root}/data"},
      {"absolute folder is cleaned", "{root}//work/./sub/", "ok {root}/work/sub"},
      {"link to a folder keeps its name", "link-to-data", "ok {root}/work/link-to-data"},
      {"absolute link to a folder keeps its name", "{root}/work/link-to-data",
       "ok {root}/work/link-to-data"},
      {"tilde is not expanded", "~/x", "error stat ~/x: no such file or directory"},
      {"missing folder", "{root}/missing", "error stat {root}/missing: no such file or directory"},
      {"empty path", "", "error stat : no such file or directory"},
      {"regular file quotes the path as typed", "./file.txt",
       "error The upload directory ./file.txt is not a directory"},
      {"link to a regular file", "link-to-file",
       "error The upload directory link-to-file is not a directory"},
      {"regular file with a trailing slash", "file.txt/", "error stat file.txt/: not a directory"},
      {"dangling link", "dangling", "error stat dangling: no such file or directory"},
  };
  ScopedWorkingDirectory cwd(root_ + "/work");
  ScopedEnv env;
  // PWD has to name the working directory just entered; otherwise the results would depend on the
  // environment in which the tests were started.
  env.set("PWD", root_ + "/work");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expand = [&](std::string text) {
      // Each pass replaces the first marker left, 6 being the length of "{root}". The loop ends
      // because root_ does not itself contain the marker.
      for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) {
        text.replace(at, 6, root_);
      }
      return text;
    };
    EXPECT_EQ(expand(c.expected), describe(ValidateUploadDir(expand(c.typed))));
  }
}

TEST_F(ValidateUploadDirTest, WorkingDirectorySources) {
  struct Case {
    const char* name;
    std::optional<std::string> pwd;  // nullopt: unset
    std::string expected;            // describe() of ValidateUploadDir("sub")
  };
  const std::string linked = root_ + "/work/link-to-data";
  // The same folder can now be reached as /work/link-to-data/sub and as /data/sub, so the result
  // shows which source supplied the working directory.
  fs::create_directories(root_ + "/data/sub");
  // PWD is used when it is absolute and leads to the current folder, because it alone knows the
  // link by which that folder was entered. The folder /work exists and is absolute but is a
  // different one, so the system's answer, /data, is used instead.
  const Case cases[] = {
      {"PWD through a symbolic link keeps the link's name", linked, "ok " + linked + "/sub"},
      {"PWD through a link, written unclean", root_ + "//work/./link-to-data/",
       "ok " + linked + "/sub"},
      {"unset PWD falls back to the system", std::nullopt, "ok " + root_ + "/data/sub"},
      {"relative PWD is ignored", "work/link-to-data", "ok " + root_ + "/data/sub"},
      {"PWD naming another folder is ignored", root_ + "/work", "ok " + root_ + "/data/sub"},
      {"PWD naming nothing is ignored", root_ + "/gone", "ok " + root_ + "/data/sub"},
      // Names that bash keeps after `cd /proc/self/cwd`: every other process reads them as its
      // own folder.
      {"PWD under /proc is ignored", "/proc/self/cwd", "ok " + root_ + "/data/sub"},
      {"PWD under /proc, written unclean", "//proc/./self/../self/cwd/",
       "ok " + root_ + "/data/sub"},
  };
  // Entering through the link leaves the process in /data; the system does not remember the link's
  // name.
  ScopedWorkingDirectory cwd(linked);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    if (c.pwd) {
      env.set("PWD", *c.pwd);
    } else {
      env.unset("PWD");
    }
    EXPECT_EQ(c.expected, describe(ValidateUploadDir("sub")));
  }
}

TEST_F(ValidateUploadDirTest, RemovedWorkingDirectory) {
  // Only a child may sit in a folder that is then removed.
  const std::string gone = root_ + "/gone";
  const std::string result = testsupport::runInChild([&] {
    fs::create_directory(gone);
    // The folder is entered first, as it could not be entered once removed. If the setup fails,
    // the returned text differs from the expected one and appears in the failure message.
    if (::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) {
      return std::string("cannot set up the removed folder");
    }
    ::unsetenv("PWD");
    // Both results travel in one text, because the child hands back a single string.
    return describe(ValidateUploadDir(".")) + "|" + describe(ValidateUploadDir(root_ + "/data"));
  });
  // An absolute path never needs the working directory.
  EXPECT_EQ("error Invalid path|ok " + root_ + "/data", result);
}

TEST_F(ValidateUploadDirTest, PermissionsOfTheFolderAndItsParent) {
  fs::create_directories(root_ + "/unsearchable/inner");
  fs::create_directories(root_ + "/closed");
  // The modes are set explicitly so that neither the umask nor the mode of the temporary folder
  // keeps the unprivileged child out of root_ and data.
  ASSERT_EQ(0, ::chmod(root_.c_str(), 0755));
  ASSERT_EQ(0, ::chmod((root_ + "/data").c_str(), 0755));
  // Mode 0600 lacks the search bit, so looking up "inner" fails. It is set after "inner" was
  // created, which would otherwise fail for an ordinary user.
  ASSERT_EQ(0, ::chmod((root_ + "/unsearchable").c_str(), 0600));
  // Looking up a folder needs search permission on its parents, not on the folder itself. Mode
  // 0000 is therefore accepted: the check does not tell whether the folder can be used.
  ASSERT_EQ(0, ::chmod((root_ + "/closed").c_str(), 0000));

  const std::string result = testsupport::runInChild([&] {
    // Root passes permission checks regardless of these modes. The rights are given up in a child
    // so that the test program keeps its own.
    if (!testsupport::dropPrivileges()) {
      return std::string("cannot drop privileges");
    }
    // A folder above root_ may be closed to other users. Both calls would then fail for a reason
    // that has nothing to do with the modes set here.
    if (::access((root_ + "/data").c_str(), X_OK) != 0) {
      return std::string("skip: the temporary folder is not reachable without root");
    }
    return describe(ValidateUploadDir(root_ + "/unsearchable/inner")) + "|" +
           describe(ValidateUploadDir(root_ + "/closed"));
  });

  // GTEST_SKIP() has to run in the test body of the parent process, so the child just returns a
  // marked text. substr(6) removes the mark "skip: ".
  if (result.rfind("skip: ", 0) == 0) {
    GTEST_SKIP() << result.substr(6);
  }
  EXPECT_EQ(
      "error stat " + root_ + "/unsearchable/inner: permission denied|ok " + root_ + "/closed",
      result);
}

}  // namespace
}  // namespace configloader
