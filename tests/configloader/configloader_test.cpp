// Tests of finding the configuration file's location and preparing its folder.
#include "configloader/configloader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process_state.h"
#include "support/result_text.h"
#include "support/temp_dir.h"

namespace configloader {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

/// `text` with every "{tmp}" replaced by the temporary folder.
std::string expand(std::string text, const std::string& tmp) {
  const std::string marker = "{tmp}";
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    text.replace(at, marker.size(), tmp);
    // The search goes on behind the inserted text, so a folder name that contained the marker
    // itself could not keep the loop running forever.
    at += tmp.size();
  }
  return text;
}

/// Every path below `folder`, in order.
std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> paths;
  // The iterator does not follow links to folders by default, so a link is listed as one path and
  // what lies behind it is left out.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    paths.push_back(entry.path().string());
  }
  // The iteration order is unspecified; without sorting, two listings of the same folder might
  // compare as different.
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(GetConfigFilepath, DirectoryRules) {
  struct Case {
    const char* name;
    std::optional<const char*> xdg;   // nullopt: unset
    std::optional<const char*> home;  // nullopt: unset
    std::function<void(const std::string& tmp)> prepare;
    const char* expectedPath;   // "" when an error is expected
    const char* expectedError;  // "" on success
    const char* mustNotExist;   // a path that the call must not create, or ""
  };
  const auto makeDirs = [](std::initializer_list<const char*> dirs) {
    // The names are copied into a vector held by the returned function, because the array behind
    // an initializer_list is gone by the time the function runs.
    return [names = std::vector<std::string>(dirs.begin(), dirs.end())](const std::string& tmp) {
      for (const std::string& name : names) {
        fs::create_directories(fs::path(tmp) / name);
      }
    };
  };
  // An empty variable counts as unset, but a relative XDG_CONFIG_HOME is an error and does not
  // fall back to HOME. Just the last folder is created, so a missing parent gives the mkdir error.
  // When something already has the folder's name, what it leads to decides: a folder is accepted,
  // a file gives "file exists", and a dangling link gives the error of the lookup.
  const Case cases[] = {
      {"XDG_CONFIG_HOME with a trailing slash", "{tmp}/xdg/", "{tmp}/home", makeDirs({"xdg"}),
       "{tmp}/xdg/tessaral-uploader/config.json", "", ""},
      {"XDG_CONFIG_HOME without a trailing slash", "{tmp}/xdg", "{tmp}/home", makeDirs({"xdg"}),
       "{tmp}/xdg/tessaral-uploader/config.json", "", ""},
      {"XDG_CONFIG_HOME wins over HOME", "{tmp}/xdg", "{tmp}/home",
       makeDirs({"xdg", "home/.config"}), "{tmp}/xdg/tessaral-uploader/config.json", "",
       "{tmp}/home/.config/tessaral-uploader"},
      {"empty XDG_CONFIG_HOME falls back to HOME", "", "{tmp}/home", makeDirs({"home/.config"}),
       "{tmp}/home/.config/tessaral-uploader/config.json", "", ""},
      {"unset XDG_CONFIG_HOME falls back to HOME", std::nullopt, "{tmp}/home/",
       makeDirs({"home/.config"}), "{tmp}/home/.config/tessaral-uploader/config.json", "", ""},
      {"relative XDG_CONFIG_HOME is an error even with HOME set", "xdg", "{tmp}/home",
       makeDirs({"home/.config"}), "", "path in $XDG_CONFIG_HOME is relative",
       "{tmp}/home/.config/tessaral-uploader"},
      {"tilde in XDG_CONFIG_HOME is relative", "~/.config", "{tmp}/home", makeDirs({}), "",
       "path in $XDG_CONFIG_HOME is relative", ""},
      {"neither set", std::nullopt, std::nullopt, makeDirs({}), "",
       "neither $XDG_CONFIG_HOME nor $HOME are defined", ""},
      {"both empty", "", "", makeDirs({}), "", "neither $XDG_CONFIG_HOME nor $HOME are defined",
       ""},
      {"missing .config is not created", std::nullopt, "{tmp}/home", makeDirs({"home"}), "",
       "mkdir {tmp}/home/.config/tessaral-uploader: no such file or directory",
       "{tmp}/home/.config"},
      {"missing XDG_CONFIG_HOME is not created", "{tmp}/xdg", std::nullopt, makeDirs({}), "",
       "mkdir {tmp}/xdg/tessaral-uploader: no such file or directory", "{tmp}/xdg"},
      {"regular file at the folder's place", "{tmp}/xdg", std::nullopt,
       [](const std::string& tmp) {
         fs::create_directories(tmp + "/xdg");
         testsupport::writeFile(tmp + "/xdg/tessaral-uploader", "not a folder");
       },
       "", "mkdir {tmp}/xdg/tessaral-uploader: file exists", ""},
      {"symlink to a folder is accepted", "{tmp}/xdg", std::nullopt,
       [](const std::string& tmp) {
         fs::create_directories(tmp + "/xdg");
         fs::create_directories(tmp + "/elsewhere");
         // The result keeps the link's name; the target "elsewhere" does not appear in the path.
         fs::create_directory_symlink(tmp + "/elsewhere", tmp + "/xdg/tessaral-uploader");
       },
       "{tmp}/xdg/tessaral-uploader/config.json", "", ""},
      {"symlink to a file gives the mkdir error", "{tmp}/xdg", std::nullopt,
       [](const std::string& tmp) {
         fs::create_directories(tmp + "/xdg");
         testsupport::writeFile(tmp + "/file", "");
         fs::create_symlink(tmp + "/file", tmp + "/xdg/tessaral-uploader");
       },
       "", "mkdir {tmp}/xdg/tessaral-uploader: file exists", ""},
      {".config that is a file", std::nullopt, "{tmp}/home",
       [](const std::string& tmp) {
         fs::create_directories(tmp + "/home");
         // Here a file stands in the middle of the path, so mkdir reports "not a directory". A
         // file at the folder's own place gives "file exists" instead.
         testsupport::writeFile(tmp + "/home/.config", "not a folder");
       },
       "", "mkdir {tmp}/home/.config/tessaral-uploader: not a directory", ""},
      {"dangling symlink gives the lookup error", "{tmp}/xdg", std::nullopt,
       [](const std::string& tmp) {
         fs::create_directories(tmp + "/xdg");
         // The target stays missing, and the case also checks that the call does not create it
         // through the link.
         fs::create_symlink(tmp + "/gone", tmp + "/xdg/tessaral-uploader");
       },
       "", "stat {tmp}/xdg/tessaral-uploader: no such file or directory", "{tmp}/gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new temporary folder for each case keeps what one case creates from deciding the outcome
    // of the next.
    TempDir tmp;
    ScopedEnv env;
    for (const auto& [name, value] : {std::pair{"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}}) {
      // An empty text sets the variable to nothing, while nullopt removes it. The table has cases
      // for both, so the two must not be merged here.
      if (value) {
        env.set(name, expand(*value, tmp.path()));
      } else {
        env.unset(name);
      }
    }
    c.prepare(tmp.path());
    // Taken after the preparation and before the call, so a difference can come from the call
    // alone.
    const std::vector<std::string> before = listing(tmp.path());

    const Result<std::string> result = getConfigFilepath();

    if (!result) {
      EXPECT_EQ(before, listing(tmp.path())) << "a failure creates nothing";
    }

    EXPECT_EQ(expand(c.expectedError, tmp.path()), testsupport::errorText(result));
    EXPECT_EQ(expand(c.expectedPath, tmp.path()), testsupport::valueOrEmpty(result));
    if (*c.mustNotExist != '\0') {
      // symlink_status() looks at the name itself. Following links would report a dangling link as
      // missing even though something had been created there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(expand(c.mustNotExist, tmp.path()))));
    }
    if (result) {
      // The returned path names the file, so the folder that had to be prepared is its parent.
      EXPECT_TRUE(fs::is_directory(fs::path(*result).parent_path()));
      EXPECT_FALSE(fs::exists(*result)) << "only the folder is prepared";
    }
  }
}

// Exactly 0700, so that a folder that a failed store leaves serves the next
// run whatever the umask of either.
TEST(GetConfigFilepath, CreatesTheFolderWithMode0700WhateverTheUmask) {
  // The last two masks also take away bits of the owner: mkdir with 0700 under 0277 gives 0500,
  // and under 0777 gives 0000. Passing the mode to mkdir alone would therefore fail this test.
  for (const mode_t mask : {0000, 0022, 0077, 0277, 0777}) {
    SCOPED_TRACE(mask);
    TempDir tmp;
    ScopedEnv env;
    env.set("XDG_CONFIG_HOME", tmp.path());
    // Changed only after the temporary folder exists, since a mask such as 0777 would apply to
    // that folder as well.
    const mode_t previousMask = ::umask(mask);

    const Result<std::string> result = getConfigFilepath();

    ::umask(previousMask);
    // The umask belongs to the whole process and a failed ASSERT leaves the test at once, so the
    // old mask is restored before the first check.
    ASSERT_EQ("", testsupport::errorText(result));
    struct stat status {};
    ASSERT_EQ(0, ::stat((tmp / "tessaral-uploader").c_str(), &status));
    // 07777 keeps the set-id and sticky bits in the comparison, so an extra one of those would
    // fail too.
    EXPECT_EQ(0700u, status.st_mode & 07777);
  }
}

TEST(GetConfigFilepath, ExistingFolderIsUsedUnchanged) {
  TempDir tmp;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", tmp.path());

  const Result<std::string> first = getConfigFilepath();
  ASSERT_EQ("", testsupport::errorText(first));
  // A mode other than 0700 is chosen on purpose: a second call that set the mode again would be
  // noticed.
  ASSERT_EQ(0, ::chmod((tmp / "tessaral-uploader").c_str(), 0755));
  testsupport::writeFile(tmp / "tessaral-uploader/config.json", "old");
  const Result<std::string> second = getConfigFilepath();

  EXPECT_EQ("", testsupport::errorText(second));
  EXPECT_EQ(testsupport::valueOrEmpty(first), testsupport::valueOrEmpty(second));
  // The existing file must survive, because the call looks after the folder and not after the file
  // in it.
  EXPECT_EQ("old", testsupport::readFile(testsupport::valueOrEmpty(second)));
  struct stat status {};
  ASSERT_EQ(0, ::stat((tmp / "tessaral-uploader").c_str(), &status));
  EXPECT_EQ(0755u, status.st_mode & 07777);
}

TEST(GetConfigFilepath, RelativeHomeIsUsedUnchanged) {
  TempDir tmp;
  fs::create_directories(tmp / "home/.config");
  // The relative "home" is resolved against the working directory, so the test moves into the
  // temporary folder to keep the created folder inside it.
  testsupport::ScopedWorkingDirectory cwd(tmp.path());
  ScopedEnv env;
  env.unset("XDG_CONFIG_HOME");
  env.set("HOME", "home");

  const Result<std::string> result = getConfigFilepath();

  EXPECT_EQ("", testsupport::errorText(result));
  // The path stays relative, in contrast to XDG_CONFIG_HOME, where a relative value is refused. It
  // holds only as long as the working directory does not change.
  EXPECT_EQ("home/.config/tessaral-uploader/config.json", testsupport::valueOrEmpty(result));
  EXPECT_TRUE(fs::is_directory(tmp / "home/.config/tessaral-uploader"));
}

TEST(GetConfigFilepath, FolderThatMayNotBeCreated) {
  TempDir tmp;
  fs::create_directories(tmp / "xdg");
  // The unprivileged child has to be able to pass through the temporary folder; otherwise the
  // error would come from there and not from "xdg".
  ASSERT_EQ(0, ::chmod(tmp.path().c_str(), 0755));
  // Mode 0555 allows the folder to be searched but not written, so the lookup works and creating
  // an entry is what fails.
  ASSERT_EQ(0, ::chmod((tmp / "xdg").c_str(), 0555));
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", tmp / "xdg");

  // The environment is set before the child starts, so the child sees the same XDG_CONFIG_HOME.
  // Dropping privileges is needed because root could create the folder in spite of its mode.
  const std::string result = testsupport::runInChild([] {
    if (!testsupport::dropPrivileges()) {
      return std::string("cannot drop privileges");
    }
    return std::string(testsupport::errorText(getConfigFilepath()));
  });

  EXPECT_EQ("mkdir " + (tmp / "xdg/tessaral-uploader") + ": permission denied", result);
}

// The cleaning is done on the text, so the folders need not exist: "/a/b/.." followed by the file
// name becomes "/a/config.json". An empty folder gives the bare file name, not "/config.json".
TEST(GetConfigFileNameByDir, JoinsAndCleans) {
  EXPECT_EQ("/a/b/config.json", getConfigFileNameByDir("/a/b"));
  EXPECT_EQ("/a/b/config.json", getConfigFileNameByDir("/a//b/"));
  EXPECT_EQ("/a/config.json", getConfigFileNameByDir("/a/b/.."));
  EXPECT_EQ("config.json", getConfigFileNameByDir(""));
}

TEST(GetConfigFilepathOrOverride, OverrideIsReturnedWithoutTouchingTheFileSystem) {
  TempDir tmp;
  ScopedEnv env;
  // The default location would fail, and would be created under HOME.
  env.set("XDG_CONFIG_HOME", "relative");
  env.set("HOME", tmp.path());
  // The double slash shows that the text is returned as given, without cleaning, and the missing
  // folders show that nothing is created for it.
  const std::string override = tmp / "missing/folder//config.json";

  const Result<std::string> result = getConfigFilepathOrOverride(override);

  EXPECT_EQ("", testsupport::errorText(result));
  EXPECT_EQ(override, testsupport::valueOrEmpty(result));
  // HOME points to this folder, so a folder created for the default location would show up here as
  // well.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(GetConfigFilepathOrOverride, EmptyOverrideUsesTheDefault) {
  TempDir tmp;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", tmp.path());

  const Result<std::string> result = getConfigFilepathOrOverride("");

  EXPECT_EQ("", testsupport::errorText(result));
  EXPECT_EQ(tmp / "tessaral-uploader/config.json", testsupport::valueOrEmpty(result));

  // The default is worked out anew on each call. With an empty override its error has to reach the
  // caller too, not just its path.
  env.set("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ("path in $XDG_CONFIG_HOME is relative",
            testsupport::errorText(getConfigFilepathOrOverride("")));
}

}  // namespace
}  // namespace configloader
