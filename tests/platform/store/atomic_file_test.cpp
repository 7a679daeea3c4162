// Tests of the atomic replacement of a file, its failures and its fallbacks.
#include "platform/store/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "support/process_state.h"
#include "support/result_text.h"
#include "support/temp_dir.h"

namespace platform::store {
namespace {

namespace fs = std::filesystem;
using testsupport::namesIn;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

mode_t permissionBits(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(0, ::stat(path.c_str(), &status)) << path;
  return status.st_mode & 07777;
}

/// Runs `body` with the umask set to `mask`, then puts the old one back.
template <typename Body>
auto withUmask(mode_t mask, Body body) {
  const mode_t previous = ::umask(mask);
  auto result = body();
  ::umask(previous);
  return result;
}

TEST(WriteFileAtomically, ReplacesTheWholeContent) {
  TempDir tmp;
  const std::string path = tmp / "config.json";
  writeFile(path, std::string(5000, 'o') + "\n");

  EXPECT_EQ("", testsupport::errorText(writeFileAtomically(path, "{\"new\":true}")));

  EXPECT_EQ("{\"new\":true}", readFile(path));
  EXPECT_EQ(std::set<std::string>{"config.json"}, namesIn(tmp.path()));
}

TEST(WriteFileAtomically, WritesBinaryAndEmptyContent) {
  TempDir tmp;
  const std::string path = tmp / "config.json";
  const std::string binary("a\0b\xff", 4);
  EXPECT_EQ("", testsupport::errorText(writeFileAtomically(path, binary)));
  EXPECT_EQ(binary, readFile(path));
  EXPECT_EQ("", testsupport::errorText(writeFileAtomically(path, "")));
  EXPECT_EQ("", readFile(path));
}

TEST(WriteFileAtomically, PermissionBits) {
  struct Case {
    const char* name;
    std::optional<mode_t> existingMode;  // nullopt: no file yet
    mode_t umask;
    mode_t expectedMode;
  };
  const Case cases[] = {
      {"new file", std::nullopt, 022, 0600},
      {"new file under a strict umask", std::nullopt, 0277, 0400},
      {"existing 0640 file stays 0640", 0640, 077, 0640},
      {"existing 0604 file loses the bits for others", 0604, 022, 0600},
      {"existing 0666 file keeps the group's bits", 0666, 022, 0660},
      {"existing 02775 file keeps its set-group-ID bit", 02775, 022, 02770},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ASSERT_EQ(0, ::chmod(tmp.path().c_str(), 0700));
    const std::string path = tmp / "config.json";
    if (c.existingMode) {
      writeFile(path, "old");
      ASSERT_EQ(0, ::chmod(path.c_str(), *c.existingMode));
    }

    const std::string error = withUmask(
        c.umask, [&] { return testsupport::errorText(writeFileAtomically(path, "new")); });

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
    if (linkTarget.rfind("{tmp}", 0) == 0) {
      linkTarget.replace(0, 5, tmp.path());
    }
    const std::string link = tmp / "cfg/config.json";
    fs::create_symlink(linkTarget, link);

    EXPECT_EQ("", testsupport::errorText(writeFileAtomically(link, "new")));

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(linkTarget, fs::read_symlink(link).string());
    EXPECT_EQ("new", readFile(tmp / c.written));
    EXPECT_EQ("new", readFile(link));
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
         if (::mkfifo((tmp + "/fifo").c_str(), 0666) != 0) {
           ADD_FAILURE() << "mkfifo failed";
         }
         fs::create_symlink(tmp + "/fifo", tmp + "/config.json");
         return tmp + "/config.json";
       },
       "open {path}: not a regular file"},
      {"link loop",
       [](const std::string& tmp) {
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
    const std::set<std::string> before = namesIn(tmp.path());
    std::string expected = c.expectedError;
    expected.replace(expected.find("{path}"), 6, path);

    EXPECT_EQ(expected, testsupport::errorText(writeFileAtomically(path, "new")));

    EXPECT_EQ(before, namesIn(tmp.path()));
  }
}

/// Stands in for a handler a caller of the store may have for SIGXFSZ.
void ownSizeLimitHandler(int /*signal*/) {}

TEST(WriteFileAtomically, AFileSizeLimitFailsTheWriteAndLeavesTheOldFileByteForByte) {
  struct Case {
    const char* name;
    void (*disposition)(int);  // of SIGXFSZ in the process that stores
    bool inPlace;              // run as nobody over a folder nobody may not write
  };
  const Case cases[] = {
      // A shell leaves the signal at its default, which would end the process.
      {"default disposition", SIG_DFL, false},
      {"ignored, as a Python launcher leaves it", SIG_IGN, false},
      {"a handler of the caller's own", &ownSizeLimitHandler, false},
      {"written in place, default disposition", SIG_DFL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp / "config.json";
    const std::string old = "{\"instance\":\"https://old.tessaral.org\"}";
    writeFile(path, old);
    ASSERT_EQ(0, ::chmod(tmp.path().c_str(), c.inPlace ? 0555 : 0700));
    ASSERT_EQ(0, ::chmod(path.c_str(), c.inPlace ? 0666 : 0600));

    // A file-size limit makes the write stop part-way; only a child may have it.
    const std::string outcome = testsupport::runInChild([&] {
      if (c.inPlace && !testsupport::dropPrivileges()) {
        return std::string("cannot drop privileges");
      }
      ::signal(SIGXFSZ, c.disposition);
      const rlimit limit{16, 16};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        return std::string("setrlimit failed");
      }
      std::string error = testsupport::errorText(writeFileAtomically(path, std::string(4096, 'n')));
      struct sigaction after {};
      ::sigaction(SIGXFSZ, nullptr, &after);
      return after.sa_handler == c.disposition ? error : error + " (disposition changed)";
    });

    EXPECT_EQ("write " + path + ": file too large", outcome);
    EXPECT_EQ(old, readFile(path));
    EXPECT_EQ(std::set<std::string>{"config.json"}, namesIn(tmp.path()));
  }
}

TEST(WriteFileAtomically, WhatTheUserMayNotWriteIsLeftAlone) {
  struct Case {
    const char* name;
    mode_t folderMode;
    std::optional<mode_t> fileMode;  // nullopt: no file yet
  };
  const Case cases[] = {
      // The folder would allow a replacement, but the file itself is read-only.
      {"file that may not be written", 0777, 0444},
      {"neither folder nor file may be written", 0555, 0444},
      {"new file in a folder that may not be written", 0555, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::create_directories(tmp / "cfg");
    const std::string path = tmp / "cfg/config.json";
    if (c.fileMode) {
      writeFile(path, "old");
      ASSERT_EQ(0, ::chmod(path.c_str(), *c.fileMode));
    }
    ASSERT_EQ(0, ::chmod(tmp.path().c_str(), 0755));
    ASSERT_EQ(0, ::chmod((tmp / "cfg").c_str(), c.folderMode));
    const std::set<std::string> before = namesIn(tmp / "cfg");

    const std::string error = testsupport::runInChild([&] {
      if (!testsupport::dropPrivileges()) {
        return std::string("cannot drop privileges");
      }
      return std::string(testsupport::errorText(writeFileAtomically(path, "new")));
    });

    EXPECT_EQ("open " + path + ": permission denied", error);
    if (c.fileMode) {
      EXPECT_EQ("old", readFile(path));
    }
    EXPECT_EQ(before, namesIn(tmp / "cfg"));
  }
}

/// A file's identity and the three things a store must keep of it.
struct FileFacts {
  ino_t inode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
};

FileFacts factsOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(0, ::stat(path.c_str(), &status)) << path;
  return {status.st_ino, status.st_uid, status.st_gid, status.st_mode & 07777};
}

TEST(WriteFileAtomically, WritesInPlaceWhereTheFolderMayNotBeWritten) {
  TempDir tmp;
  fs::create_directories(tmp / "cfg");
  const std::string path = tmp / "cfg/config.json";
  writeFile(path, "{\"old\":\"longer than the new content\"}");
  ASSERT_EQ(0, ::chmod(path.c_str(), 0666));
  ASSERT_EQ(0, ::chmod(tmp.path().c_str(), 0755));
  ASSERT_EQ(0, ::chmod((tmp / "cfg").c_str(), 0555));
  const FileFacts before = factsOf(path);

  const std::string error = testsupport::runInChild([&] {
    if (!testsupport::dropPrivileges()) {
      return std::string("cannot drop privileges");
    }
    return std::string(testsupport::errorText(writeFileAtomically(path, "{\"new\":1}")));
  });

  EXPECT_EQ("", error);
  EXPECT_EQ("{\"new\":1}", readFile(path));
  const FileFacts after = factsOf(path);
  EXPECT_EQ(before.inode, after.inode);
  EXPECT_EQ(before.owner, after.owner);
  EXPECT_EQ(before.group, after.group);
  // The owner loses the bits for others; as root the writer is nobody, who
  // may not change the mode of root's file.
  EXPECT_EQ(::geteuid() == 0 ? 0666u : 0660u, after.mode);
  EXPECT_EQ(std::set<std::string>{"config.json"}, namesIn(tmp / "cfg"));
}

TEST(WriteFileAtomically, KeepsTheOwnerAndGroup) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give files to other users";
  }
  constexpr uid_t kNobody = 65534;
  constexpr uid_t kOtherUser = 4242;
  constexpr gid_t kSharedGroup = 4243;
  struct Case {
    const char* name;
    uid_t fileOwner;
    gid_t fileGroup;
    mode_t fileMode;
    uid_t folderOwner;
    std::optional<uid_t> storer;  // nullopt: root; else nobody, in the shared group
    bool replaced;                // a new file takes the old one's place (else written in place)
  };
  const Case cases[] = {
      {"root over a file of nobody", kNobody, kNobody, 0640, kOtherUser, std::nullopt, true},
      {"root over a file with the set-group-ID bit", kNobody, kSharedGroup, 02660, kOtherUser,
       std::nullopt, true},
      // The process may give the new file a group it belongs to.
      {"owner over their file of a group they are in", kNobody, kSharedGroup, 0660, kNobody,
       kNobody, true},
      // It may not give the file away; only a write into the file keeps its owner.
      {"group member over root's shared file", 0, kSharedGroup, 0660, kNobody, kNobody, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::create_directories(tmp / "cfg");
    const std::string path = tmp / "cfg/config.json";
    writeFile(path, "old");
    ASSERT_EQ(0, ::chmod(tmp.path().c_str(), 0755));
    // The folder may be written by the group, so a replacement is possible.
    ASSERT_EQ(0, ::chown((tmp / "cfg").c_str(), c.folderOwner, kSharedGroup));
    ASSERT_EQ(0, ::chmod((tmp / "cfg").c_str(), 0770));
    ASSERT_EQ(0, ::chown(path.c_str(), c.fileOwner, c.fileGroup));
    ASSERT_EQ(0, ::chmod(path.c_str(), c.fileMode));
    const FileFacts before = factsOf(path);

    const std::string error = testsupport::runInChild([&] {
      if (c.storer && !testsupport::becomeUser(*c.storer, kNobody, {kSharedGroup})) {
        return std::string("cannot become the storing user");
      }
      return std::string(testsupport::errorText(writeFileAtomically(path, "new")));
    });

    EXPECT_EQ("", error);
    EXPECT_EQ("new", readFile(path));
    const FileFacts after = factsOf(path);
    EXPECT_EQ(c.fileOwner, after.owner);
    EXPECT_EQ(c.fileGroup, after.group);
    EXPECT_EQ(c.fileMode, after.mode);
    EXPECT_EQ(c.replaced, before.inode != after.inode);
    EXPECT_EQ(std::set<std::string>{"config.json"}, namesIn(tmp / "cfg"));
  }
}

/// Whether the descriptor `fd` of process `pid` is open for writing.
bool openForWriting(pid_t pid, const std::string& fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
  std::string field;
  unsigned flags = 0;
  while (info >> field && field != "flags:") {
  }
  return info >> std::oct >> flags && (flags & O_ACCMODE) != O_RDONLY;
}

/// Whether process `pid` has a file in `folder` open for writing (the store's
/// walk opens the old file only to look at it); asks until it has, or until
/// the process has ended or a minute has passed.
bool waitForOpenFileIn(pid_t pid, const std::string& folder) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (auto it = fs::directory_iterator(fds, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
      std::error_code ignored;
      if (fs::read_symlink(it->path(), ignored).string().rfind(folder + "/", 0) == 0 &&
          openForWriting(pid, it->path().filename())) {
        return true;
      }
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return false;
    }
  }
  return false;
}

/// Starts a store of `bytes` to `path` in a child, sends it `signal` once it
/// has opened a file in `folder` (so while it writes, syncs or puts the file in
/// place), and says how it ended and what the folder holds then: "killed",
/// "finished" or "not caught", then "|" and the names with their sizes.
std::string storeAndSignal(const std::string& path, const std::string& folder,
                           const std::string& bytes, int signal) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(signal, SIG_DFL);
    // Only how the child ends and what it leaves behind count here.
    static_cast<void>(testsupport::errorText(writeFileAtomically(path, bytes)));
    ::_exit(0);
  }
  if (pid < 0) {
    return "fork failed";
  }
  const bool caught = waitForOpenFileIn(pid, folder);
  ::kill(pid, signal);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string outcome = !caught                                             ? "not caught"
                        : WIFSIGNALED(status) && WTERMSIG(status) == signal ? "killed"
                                                                            : "finished";
  outcome += "|";
  for (const std::string& name : namesIn(folder)) {
    outcome += name + " " + std::to_string(fs::file_size(folder + "/" + name)) + ";";
  }
  return outcome;
}

/// The content of a store that is still being written when a kill comes.
std::string largeToken() {
  return std::string(std::size_t{64} << 20, 't');
}

TEST(WriteFileAtomically, AKilledStoreLeavesNoFileHoldingTheToken) {
  struct Case {
    const char* name;
    int signal;
    bool existing;  // a config.json of 3 bytes is there before
  };
  const Case cases[] = {
      {"SIGKILL over an existing file", SIGKILL, true},
      {"SIGKILL of a new file", SIGKILL, false},
      {"SIGTERM over an existing file", SIGTERM, true},
      {"SIGTERM of a new file", SIGTERM, false},
  };
  const std::string token = largeToken();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string folder = fs::canonical(tmp.path()).string();
    if (c.existing) {
      writeFile(folder + "/config.json", "old");
    }

    const std::string outcome = storeAndSignal(folder + "/config.json", folder, token, c.signal);

    EXPECT_EQ(c.existing ? "killed|config.json 3;" : "killed|", outcome);
    if (c.existing) {
      EXPECT_EQ("old", readFile(folder + "/config.json"));
    }
  }
}

/// In a child run as root: takes the child into a mount namespace of its own
/// and mounts `source` at `mountPoint` with bindfs, a FUSE file system that
/// cannot make unnamed files. Returns why that is impossible here, or "".
std::string mountWithoutUnnamedFiles(const std::string& source, const std::string& mountPoint) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "cannot make a private mount namespace";
  }
  const std::string command = "bindfs '" + source + "' '" + mountPoint + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) {
    return "bindfs cannot mount here (is it installed, and /dev/fuse there?)";
  }
  const int fd = ::open(mountPoint.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0 || errno != EOPNOTSUPP) {
    if (fd >= 0) {
      ::close(fd);
    }
    ::umount2(mountPoint.c_str(), 0);
    return "bindfs makes unnamed files on this system";
  }
  return "";
}

TEST(WriteFileAtomically, WithoutUnnamedFilesANamedOneIsUsedAndSignalsWaitForIt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to mount a file system without unnamed files";
  }
  struct Case {
    const char* name;
    int signal;  // 0: none
    bool existing;
    std::string expected;  // "|" and the names with sizes afterwards
  };
  const std::string size = std::to_string(largeToken().size());
  const Case cases[] = {
      {"store without a signal", 0, true, "config.json " + size + ";"},
      // Held back until the file is in place, the signal then ends the process.
      {"SIGTERM over an existing file", SIGTERM, true, "config.json " + size + ";"},
      {"SIGTERM of a new file", SIGTERM, false, "config.json " + size + ";"},
      // SIGKILL cannot be held back: the named file stays behind.
      {"SIGKILL over an existing file", SIGKILL, true, "config.json 3;config.json.*.tmp;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::create_directories(tmp / "real");
    fs::create_directories(tmp / "view");
    const std::string view = fs::canonical(tmp / "view").string();
    if (c.existing) {
      writeFile(tmp / "real/config.json", "old");
    }

    const std::string outcome = testsupport::runInChild([&] {
      if (std::string why = mountWithoutUnnamedFiles(tmp / "real", view); !why.empty()) {
        return "skip: " + why;
      }
      std::string result;
      if (c.signal == 0) {
        result = std::string(testsupport::errorText(
                     writeFileAtomically(view + "/config.json", largeToken()))) +
                 "|";
        for (const std::string& name : namesIn(view)) {
          result += name + " " + std::to_string(fs::file_size(view + "/" + name)) + ";";
        }
      } else {
        result = storeAndSignal(view + "/config.json", view, largeToken(), c.signal);
      }
      ::umount2(view.c_str(), 0);
      return result;
    });
    if (outcome.rfind("skip: ", 0) == 0) {
      GTEST_SKIP() << outcome.substr(6);
    }

    // The temporary file's random name and its size at the kill vary.
    std::string seen = outcome.substr(outcome.find('|'));
    if (const std::size_t temp = seen.find(".json."); temp != std::string::npos) {
      seen.replace(temp + 6, seen.find(';', temp) - temp - 6, "*.tmp");
    }
    EXPECT_EQ(c.signal == 0 ? "" : "killed", outcome.substr(0, outcome.find('|')));
    EXPECT_EQ("|" + c.expected, seen);
  }
}

TEST(WriteFileAtomically, RelativePath) {
  TempDir tmp;
  testsupport::ScopedWorkingDirectory cwd(tmp.path());
  writeFile(tmp / "target.json", "old");
  fs::create_symlink("target.json", tmp / "config.json");

  EXPECT_EQ("", testsupport::errorText(writeFileAtomically("config.json", "new")));

  EXPECT_EQ("new", readFile(tmp / "target.json"));
  EXPECT_TRUE(fs::is_symlink(tmp / "config.json"));
}

}  // namespace
}  // namespace platform::store
