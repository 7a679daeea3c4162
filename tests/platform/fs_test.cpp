// Tests of the file-system lookups: whole-file reads, regular files, same files, the working
// directory.
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/process_state.h"
#include "support/result_text.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using testsupport::TempDir;
using testsupport::writeFile;

TEST(OpenRegularFile, OpensARegularFileAndRefusesTheRest) {
  TempDir tmp;
  writeFile(tmp / "file", "content");
  ASSERT_EQ(0, ::mkfifo((tmp / "fifo").c_str(), 0600));
  ASSERT_EQ(0, ::mkdir((tmp / "folder").c_str(), 0700));
  // The target is stored as a bare name, so it resolves against the folder that holds the link and
  // leads to the regular file beside it.
  ASSERT_EQ(0, ::symlink("file", (tmp / "link").c_str()));
  struct Case {
    const char* name;
    const char* file;
    int flags;
    // Empty where the open must succeed; otherwise the whole error text, which starts with the
    // label passed in and not with the path, so it can be fixed here although the temporary folder
    // varies.
    std::string error;
  };
  const Case cases[] = {
      {"a regular file", "file", O_RDONLY, ""},
      {"a link followed", "link", O_RDONLY, ""},
      {"a link not followed", "link", O_RDONLY | O_NOFOLLOW,
       "open L: too many levels of symbolic links"},
      // Opened without waiting for a writer, then refused.
      {"a FIFO", "fifo", O_RDONLY, "open L: not a regular file"},
      {"a folder", "folder", O_RDONLY, "open L: not a regular file"},
      {"nothing", "missing", O_RDONLY, "open L: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<OpenFile> opened = openRegularFile(AT_FDCWD, tmp / c.file, c.flags, "L");
    EXPECT_EQ(c.error, testsupport::errorText(opened));
    if (opened) {
      EXPECT_TRUE(S_ISREG(opened->status.st_mode));
      Result<std::string> content = readAll(opened->fd.get(), "L");
      // A failed read puts its error text in place of the content, so the mismatch shows the
      // reason.
      EXPECT_EQ("content", content ? *content : content.error().message());
    }
  }
}

TEST(ReadAll, ReadsFromTheStartWhateverThePositionAndSize) {
  TempDir tmp;
  // Nothing, a single byte, and one byte more than 65536, so that content just past a power of two
  // is covered too.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65537}}) {
    SCOPED_TRACE(size);
    const std::string bytes(size, 'x');
    writeFile(tmp / "file", bytes);
    const Fd fd(::open((tmp / "file").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // Seeking to the end returns the size and leaves the position there. A read that went on from
    // that point would yield nothing, so for the two sizes above zero the comparison below proves
    // that reading starts at offset 0.
    ASSERT_EQ(static_cast<off_t>(size), ::lseek(fd.get(), 0, SEEK_END));
    Result<std::string> content = readAll(fd.get(), "F");
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(bytes, *content);
  }
}

TEST(ReadAll, NamesTheFileOfAFailedRead) {
  TempDir tmp;
  // A folder can be opened read-only but not read, so the error comes from the read and not from
  // the open.
  const Fd fd(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ("read F: is a directory", testsupport::errorText(readAll(fd.get(), "F")));
}

TEST(FileKind, NamesEachKindOfFile) {
  struct Case {
    mode_t mode;
    const char* kind;
  };
  const Case cases[] = {
      {S_IFREG | 0644, "a regular file"},  {S_IFDIR | 0755, "a folder"},
      {S_IFIFO | 0600, "a FIFO"},          {S_IFCHR | 0666, "a character device"},
      {S_IFBLK | 0660, "a block device"},  {S_IFSOCK | 0777, "a socket"},
      {S_IFLNK | 0777, "a symbolic link"}, {0644, "a file of unknown kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Compares the characters; comparing the two pointers would say nothing about the text.
    EXPECT_STREQ(c.kind, fileKind(c.mode));
  }
}

// The roots of two fresh tmpfs mounts have the same inode number; only the
// device tells them apart.
TEST(SameFile, TellsFoldersOfTwoFileSystemsWithOneInodeNumberApart) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to mount file systems in a private mount namespace";
  }
  TempDir tmp;
  ASSERT_EQ(0, ::mkdir((tmp / "a").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((tmp / "b").c_str(), 0755));
  // Mount namespace, working directory and environment belong to the process, so they are changed
  // in a child. Its outcome comes back as text, with "skip: " marking what this system cannot do.
  const std::string outcome = testsupport::runInChild([&]() -> std::string {
    // The order matters: first a namespace of its own, then private propagation, so that the two
    // mounts do not spread to the namespace the child came from.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (tmp / "a").c_str(), "tmpfs", 0, nullptr) != 0 ||
        ::mount("tmpfs", (tmp / "b").c_str(), "tmpfs", 0, nullptr) != 0) {
      return "skip: cannot mount two tmpfs in a private mount namespace here";
    }
    const Result<struct stat> a = statPath(tmp / "a");
    const Result<struct stat> b = statPath(tmp / "b");
    // Equal inode numbers are the precondition: with different ones, a comparison that ignored the
    // device would pass as well.
    if (!a || !b || a->st_ino != b->st_ino) {
      return "skip: the two tmpfs roots have different inode numbers here";
    }
    std::string result = sameFile(*a, *b) ? "same;" : "different;";
    // PWD names the other one: the working directory is not taken from it.
    if (::chdir((tmp / "a").c_str()) != 0 || ::setenv("PWD", (tmp / "b").c_str(), 1) != 0) {
      return "cannot change the working directory";
    }
    const Result<std::string> cwd = workingDirectory();
    result += cwd ? *cwd : cwd.error().message();
    return result;
  });
  if (outcome.rfind("skip: ", 0) == 0) {
    GTEST_SKIP() << outcome.substr(6);
  }
  // Both halves are checked at once: the verdict on the two roots, then the working directory,
  // which must be the folder entered and not the one in PWD.
  EXPECT_EQ("different;" + tmp / "a", outcome);
}

}  // namespace
}  // namespace platform
