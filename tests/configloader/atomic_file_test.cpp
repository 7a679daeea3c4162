/*
 * Runs writeFileAtomically on real files, with a new temporary folder for each case, and judges it
 * by what is left on disk: bytes, permission bits, links and the names in the folder. An empty
 * error means success; a failure must name the step, the path and the system's reason, and leave
 * the old state in place. Names are compared as whole sets, so a leftover temporary file shows up.
 * Cases that need a file-size limit or fewer privileges run in a child process, which returns a
 * string for the parent to compare.
 */
#include "configloader/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "support/process_state.h"
#include "support/temp_dir.h"

namespace configloader {
namespace {

namespace fs = std::filesystem;
using testsupport::namesIn;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Follows links, so for a link the bits are those of its target. The mask also keeps the set-ID
// and sticky bits, so a stray one would be noticed. If stat fails, the test is marked as failed
// and the zeroed struct yields 0.
mode_t permissionBits(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(0, ::stat(path.c_str(), &status)) << path;
  return status.st_mode & 07777;
}

/// Runs `body` with the umask set to `mask`, then puts the old one back.
template <typename Body>
auto withUmask(mode_t mask, Body body) {
  // The umask belongs to the whole process, so it is changed just around `body`. The result is
  // stored first in order that the old mask is back before the return.
  const mode_t previous = ::umask(mask);
  auto result = body();
  ::umask(previous);
  return result;
}

TEST(WriteFileAtomically, ReplacesTheWholeContent) {
  TempDir tmp;
  const std::string path = tmp / "config.json";
  // The old content is 5001 bytes and the new one 12, so writing over the start without cutting
  // the file would leave a visible tail.
  writeFile(path, std::string(5000, 'o') + "\n");

  EXPECT_EQ("", writeFileAtomically(path, "{\"new\":true}"));

  EXPECT_EQ("{\"new\":true}", readFile(path));
  EXPECT_EQ(std::set<std::string>{"config.json"}, namesIn(tmp.path()));
}

TEST(WriteFileAtomically, WritesBinaryAndEmptyContent) {
  TempDir tmp;
  const std::string path = tmp / "config.json";
  // The length is given because the text holds a NUL, at which the plain constructor would stop
  // after "a".
  const std::string binary("a\0b\xff", 4);
  EXPECT_EQ("", writeFileAtomically(path, binary));
  EXPECT_EQ(binary, readFile(path));
  // The empty text goes over the four bytes just written and must leave an empty file, not the old
  // content.
  EXPECT_EQ("", writeFileAtomically(path, ""));
  EXPECT_EQ("", readFile(path));
}

TEST(WriteFileAtomically, PermissionBits) {
  struct Case {
    const char* name;
    std::optional<mode_t> existingMode;  // nullopt: no file yet
    mode_t umask;
    mode_t expectedMode;
  };
  // A new file asks for 0600 and the umask takes bits away: 0600 without 0277 leaves 0400. An
  // existing file keeps its bits whatever the umask; 0640 created under 077 would otherwise come
  // out as 0600.
  const Case cases[] = {
      {"new file", std::nullopt, 022, 0600},
      {"new file under a strict umask", std::nullopt, 0277, 0400},
      {"existing 0640 file stays 0640", 0640, 077, 0640},
      {"existing 0604 file stays 0604", 0604, 022, 0604},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ASSERT_EQ(0, ::chmod(tmp.path().c_str(), 0700));
    const std::string path = tmp / "config.json";
    if (c.existingMode) {
      writeFile(path, "old");
      // The mode is set explicitly, since the one a newly created file gets depends on the umask
      // in force.
      ASSERT_EQ(0, ::chmod(path.c_str(), *c.existingMode));
    }

    // Only the write runs under the case's umask; the folder and the old file are prepared before
    // it.
    const Error error = withUmask(c.umask, [&] { return writeFileAtomically(path, "new"); });

    EXPECT_EQ("", error);
    EXPECT_EQ(c.expectedMode, permissionBits(path));
    EXPECT_EQ(std::set<std::string>{"config.json"}, namesIn(tmp.path()));
  }
}

TEST(WriteFileAtomically, SymbolicLinks) {
  struct Case {
    const char* name;
    const char* linkTarget;  // as stored in the link at tmp/cfg/config.json
    const char* written;     // the file, relative to tmp, that must hold the new bytes
    bool targetExists;
  };
  // A relative target counts from the folder of the link, "cfg", and not from the working
  // directory. "hop" leads on to a second link, so following one step is not enough: the bytes
  // must land in "real/config.json".
  const Case cases[] = {
      {"absolute link to a file", "{tmp}/real/config.json", "real/config.json", true},
      {"relative link to a file", "../real/config.json", "real/config.json", true},
      {"relative link to a link", "hop", "real/config.json", true},
      {"dangling link creates its target", "../real/new.json", "real/new.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::create_directories(tmp / "cfg");
    fs::create_directories(tmp / "real");
    writeFile(tmp / "real/config.json", "old");
    ASSERT_EQ(0, ::chmod((tmp / "real/config.json").c_str(), 0640));
    fs::create_symlink("../real/config.json", tmp / "cfg/hop");
    std::string linkTarget = c.linkTarget;
    // A test for "starts with"; only the absolute case carries the placeholder, whose length is 5.
    if (linkTarget.rfind("{tmp}", 0) == 0) {
      linkTarget.replace(0, 5, tmp.path());
    }
    const std::string link = tmp / "cfg/config.json";
    fs::create_symlink(linkTarget, link);

    EXPECT_EQ("", writeFileAtomically(link, "new"));

    // Renaming a new file onto the link's own path would turn it into a regular file and leave the
    // target with the old bytes. The link must survive with its text unchanged.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(linkTarget, fs::read_symlink(link).string());
    EXPECT_EQ("new", readFile(tmp / c.written));
    EXPECT_EQ("new", readFile(link));
    // An existing target keeps its 0640, while one created through the dangling link gets the 0600
    // of a new file.
    EXPECT_EQ(c.targetExists ? 0640u : 0600u, permissionBits(tmp / c.written));
    EXPECT_EQ((std::set<std::string>{"config.json", "hop"}), namesIn(tmp / "cfg"));
  }
}

TEST(WriteFileAtomically, FailuresLeaveTheOldFile) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& tmp)> prepare;  // returns the path to write
    const char* expectedError;                                   // "{path}": the path written
  };
  const Case cases[] = {
      {"directory at the path",
       [](const std::string& tmp) {
         fs::create_directory(tmp + "/config.json");
         return tmp + "/config.json";
       },
       "open {path}: is a directory"},
      {"link to a directory",
       [](const std::string& tmp) {
         fs::create_directory(tmp + "/folder");
         fs::create_directory_symlink(tmp + "/folder", tmp + "/config.json");
         return tmp + "/config.json";
       },
       "open {path}: is a directory"},
      {"missing folder", [](const std::string& tmp) { return tmp + "/missing/config.json"; },
       "open {path}: no such file or directory"},
      {"file in the place of the folder",
       [](const std::string& tmp) {
         writeFile(tmp + "/file", "");
         return tmp + "/file/config.json";
       },
       "open {path}: not a directory"},
      {"link to a FIFO",
       [](const std::string& tmp) {
         // Opening a FIFO for writing normally blocks until there is a reader, and here there is
         // none, so the write must turn it down instead of waiting.
         if (::mkfifo((tmp + "/fifo").c_str(), 0666) != 0) {
           ADD_FAILURE() << "mkfifo failed";
         }
         fs::create_symlink(tmp + "/fifo", tmp + "/config.json");
         return tmp + "/config.json";
       },
       "open {path}: not a regular file"},
      {"link loop",
       [](const std::string& tmp) {
         // "a" leads to "b" and "b" back to "a", so following the links by hand needs a bound or
         // the system's own loop error.
         fs::create_symlink("b", tmp + "/a");
         fs::create_symlink("a", tmp + "/b");
         return tmp + "/a";
       },
       "open {path}: too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = c.prepare(tmp.path());
    // Taken after `prepare`, so a difference can only come from the write.
    const std::set<std::string> before = namesIn(tmp.path());
    std::string expected = c.expectedError;
    // Each expected text must hold the placeholder, because replace throws when find returns npos.
    expected.replace(expected.find("{path}"), 6, path);

    EXPECT_EQ(expected, writeFileAtomically(path, "new"));

    EXPECT_EQ(before, namesIn(tmp.path()));
  }
}

TEST(WriteFileAtomically, FailedWriteLeavesTheOldFileByteForByte) {
  TempDir tmp;
  const std::string path = tmp / "config.json";
  const std::string old = "{\"instance\":\"https://old.tessaral.org\"}";
  writeFile(path, old);

  // A file-size limit makes the write stop part-way; only a child may have it.
  const std::string error = testsupport::runInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit is 16 bytes and the content 4096. Because the signal is ignored, going over the
    // limit gives a write error instead of ending the child.
    const rlimit limit{16, 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      return std::string("setrlimit failed");
    }
    return std::string(writeFileAtomically(path, std::string(4096, 'n')));
  });

  // The message names the path the caller gave, even though the bytes that failed must have gone
  // somewhere else for the old file to survive.
  EXPECT_EQ("write " + path + ": file too large", error);
  EXPECT_EQ(old, readFile(path));
  EXPECT_EQ(std::set<std::string>{"config.json"}, namesIn(tmp.path()));
}

TEST(WriteFileAtomically, WhatTheUserMayNotWriteIsLeftAlone) {
  struct Case {
    const char* name;
    mode_t folderMode;
    mode_t fileMode;
  };
  const Case cases[] = {
      // The file itself is writable, but a replacement needs the folder.
      {"folder that may not be written", 0555, 0666},
      // The folder would allow a replacement, but the file itself is read-only.
      {"file that may not be written", 0777, 0444},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::create_directories(tmp / "cfg");
    const std::string path = tmp / "cfg/config.json";
    writeFile(path, "old");
    // The user the child switches to needs to get through the outer folder, so that the modes of
    // "cfg" and the file alone decide the outcome.
    ASSERT_EQ(0, ::chmod(tmp.path().c_str(), 0755));
    ASSERT_EQ(0, ::chmod((tmp / "cfg").c_str(), c.folderMode));
    ASSERT_EQ(0, ::chmod(path.c_str(), c.fileMode));

    // Root would be allowed both writes, so the privileges are dropped first, and in a child since
    // the parent needs its own.
    const std::string error = testsupport::runInChild([&] {
      if (!testsupport::dropPrivileges()) {
        return std::string("cannot drop privileges");
      }
      return std::string(writeFileAtomically(path, "new"));
    });

    EXPECT_EQ("open " + path + ": permission denied", error);
    EXPECT_EQ("old", readFile(path));
    EXPECT_EQ(std::set<std::string>{"config.json"}, namesIn(tmp / "cfg"));
  }
}

TEST(WriteFileAtomically, RelativePath) {
  TempDir tmp;
  testsupport::ScopedWorkingDirectory cwd(tmp.path());
  writeFile(tmp / "target.json", "old");
  // Both the path and the link's text are bare names. The path has no folder part, so the working
  // directory has to stand in for it when the target and its folder are worked out.
  fs::create_symlink("target.json", tmp / "config.json");

  EXPECT_EQ("", writeFileAtomically("config.json", "new"));

  EXPECT_EQ("new", readFile(tmp / "target.json"));
  EXPECT_TRUE(fs::is_symlink(tmp / "config.json"));
}

}  // namespace
}  // namespace configloader
