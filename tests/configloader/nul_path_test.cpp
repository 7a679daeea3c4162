// Tests that every file-system operation refuses a path holding a NUL byte.
// Such a path names no file: the system would read it only up to the NUL, so
// acting on it would act on the shorter path.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "configloader/ValidateUploadDir.h"
#include "platform/fs.h"
#include "platform/store/atomic_file.h"
#include "platform/store/new_folder.h"
#include "support/result_text.h"
#include "support/temp_dir.h"

namespace configloader {

using platform::statPath;
using platform::store::writeFileAtomically;
namespace {

namespace fs = std::filesystem;
using testsupport::namesIn;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

TEST(NulInPath, IsRefusedAndTheShorterPathIsLeftAlone) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  writeFile(dir / "file", "old");
  const std::string nul(1, '\0');
  const std::string shownNul = "\\x00";  // as an error line shows it

  struct Case {
    const char* name;
    std::string path;  ///< holds a NUL; what comes before it may exist
    std::string expectedError;
    std::function<std::string(const std::string&)> call;
  };
  const Case cases[] = {
      {"stat of an existing folder", dir / "folder" + nul + "x",
       "stat " + (dir / "folder") + shownNul + "x: invalid argument",
       [](const std::string& p) { return testsupport::errorText(statPath(p)); }},
      {"mkdir of a new folder", dir / "new" + nul + "x",
       "mkdir " + (dir / "new") + shownNul + "x: invalid argument",
       [](const std::string& p) {
         return testsupport::errorText(platform::store::makeFolder(p, 0700));
       }},
      {"upload folder that exists before the NUL", dir / "folder" + nul + "/..",
       "stat " + (dir / "folder") + shownNul + "/..: invalid argument",
       [](const std::string& p) { return testsupport::errorText(ValidateUploadDir(p)); }},
      {"file replaced that exists before the NUL", dir / "file" + nul + "x",
       "open " + (dir / "file") + shownNul + "x: invalid argument",
       [](const std::string& p) { return testsupport::errorText(writeFileAtomically(p, "new")); }},
      {"file created that is new before the NUL", dir / "new" + nul + "x",
       "open " + (dir / "new") + shownNul + "x: invalid argument",
       [](const std::string& p) { return testsupport::errorText(writeFileAtomically(p, "new")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expectedError, c.call(c.path));
    EXPECT_EQ((std::set<std::string>{"file", "folder"}), namesIn(dir.path()));
    EXPECT_EQ("old", readFile(dir / "file"));
  }
}

}  // namespace
}  // namespace configloader
