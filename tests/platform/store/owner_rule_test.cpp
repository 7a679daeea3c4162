// Tests of whose folders, files and symbolic links a store may write through.
#include "platform/store/owner_rule.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/temp_dir.h"

namespace platform::store {
namespace {

// Checks which owners a store accepts on its way to a file, and that walk resolves a path as the
// kernel does. The OwnerRule tests hand the rule made-up stat results in which only the owner is
// set, so they need neither real files nor root. The Walk tests build real folders and links in a
// temporary folder and pass the rule into walk. A rule remembers the owners it has already met, so
// each table row gets a fresh one and feeds it the steps in path order. Rows compare the full
// error text, which fixes the step that is refused as well as the reason.
struct stat ownedBy(uid_t owner) {
  struct stat status {};
  status.st_uid = owner;
  return status;
}

/// Runs the checks of one store for user `user`: the links at "/l0", "/l1", ...
/// of the given owners, then the folder "/f" and, unless the file is new,
/// the file "/f/c". Returns the first error, or "".
std::string check(uid_t user, const std::vector<uid_t>& links, uid_t folderOwner,
                  std::optional<uid_t> fileOwner) {
  // One rule takes every step, because a later answer depends on earlier owners: for root, the
  // links "o" pass alone, but "ot" is refused at "/l1".
  OwnerRule rule(user);
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (Result<void> followed = rule.follow("/l" + std::to_string(i), ownedBy(links[i]));
        !followed) {
      return followed.error().message();
    }
  }
  // The last argument is true when there is no file yet. The folder's owner then decides in the
  // file's place: for root behind another user's link, a root-owned folder is refused for a new
  // file but accepted for an existing file of that user.
  if (Result<void> folder = rule.checkFolder("/f", ownedBy(folderOwner), !fileOwner); !folder) {
    return folder.error().message();
  }
  if (fileOwner) {
    if (Result<void> file = rule.checkFile("/f/c", ownedBy(*fileOwner)); !file) {
      return file.error().message();
    }
  }
  return "";
}

TEST(OwnerRule, TrustsTheUserAndRootAndRootAUsersLinkOnlyToTheirOwn) {
  // These ids must belong to no account on the machine, since the expected texts show the bare
  // "uid 3999992" that describeUser gives for a user without a name. The texts repeat the numbers,
  // so change both together.
  constexpr uid_t kUser = 3999991;
  constexpr uid_t kOther = 3999992;
  constexpr uid_t kThird = 3999993;
  struct Case {
    const char* name;
    const char* links;  // the owners of the links followed: 'u' the user, 'o' another,
                        // 't' a third user, 'r' root
    uid_t user;
    uid_t folderOwner;
    std::optional<uid_t> fileOwner;  // nullopt: a new file
    const char* error;               // "" when the store may go on
  };
  // Several of root's rows differ from a neighbour in one owner only. With the link "o" and a new
  // file, a folder of kOther passes while a folder of root is refused, and that error names "/l0",
  // the link, rather than the folder being checked.
  const Case cases[] = {
      {"a user's own folder and file", "", kUser, kUser, kUser, ""},
      {"root's folder and file", "", kUser, 0, 0, ""},
      {"another user's folder", "", kUser, kOther, std::nullopt,
       "open /f: folder owned by another user, uid 3999992"},
      {"another user's file", "", kUser, kUser, kOther,
       "open /f/c: file owned by another user, uid 3999992"},
      {"the user's and root's links", "ur", kUser, kUser, kUser, ""},
      {"another user's link", "o", kUser, kUser, kUser,
       "open /l0: symbolic link owned by another user, uid 3999992"},
      {"root over anyone's folder and file", "", 0, kOther, kThird, ""},
      {"root through root's link", "r", 0, kOther, kThird, ""},
      {"root through a user's link to the user's file", "o", 0, 0, kOther, ""},
      {"root through a user's link to root's file", "o", 0, kOther, 0,
       "open /l0: symbolic link owned by uid 3999992 names a file owned by root (uid 0)"},
      {"root through a user's link to a new file in the user's folder", "o", 0, kOther,
       std::nullopt, ""},
      {"root through a user's link to a new file in root's folder", "o", 0, 0, std::nullopt,
       "open /l0: symbolic link owned by uid 3999992 names a file in a folder owned by root "
       "(uid 0)"},
      {"root through a user's link, then root's", "or", 0, 0, kOther, ""},
      {"root through a user's link, then a third user's", "ot", 0, kThird, kThird,
       "open /l1: symbolic link owned by another user, uid 3999993"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uid_t> links;
    for (const char* owner = c.links; *owner != '\0'; ++owner) {
      switch (*owner) {
        case 'u':
          links.push_back(kUser);
          break;
        case 'o':
          links.push_back(kOther);
          break;
        case 't':
          links.push_back(kThird);
          break;
        // 'r' has no case of its own and lands here, as does every letter not listed above.
        default:
          links.push_back(0);
      }
    }
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace names
    // the row.
    EXPECT_EQ(c.error, check(c.user, links, c.folderOwner, c.fileOwner));
  }
}

// Mixes folders and links in any order, as a real path does. For root, the owners on the way may
// be root and one other user: root, kUser, kUser, root, kUser passes, while kUser followed by
// kOther is refused with a text that names both ids and the kind of the earlier step.
TEST(OwnerRule, RootTrustsOneUserOnTheWay) {
  constexpr uid_t kUser = 3999991;
  constexpr uid_t kOther = 3999992;
  struct Step {
    bool link;  // else a folder
    uid_t owner;
  };
  struct Case {
    const char* name;
    uid_t user;
    std::vector<Step> way;  // at "/w0", "/w1", ...
    const char* error;      // "" when the store may go on
  };
  const Case cases[] = {
      {"a user below root's folders", kUser, {{false, 0}, {false, kUser}, {true, kUser}}, ""},
      {"a user below another user's folder",
       kUser,
       {{false, 0}, {false, kOther}},
       "open /w1: folder owned by another user, uid 3999992"},
      {"a user below another user's link",
       kUser,
       {{true, kOther}, {false, kUser}},
       "open /w0: symbolic link owned by another user, uid 3999992"},
      {"root below one user's folders and links",
       0,
       {{false, 0}, {false, kUser}, {true, kUser}, {false, 0}, {false, kUser}},
       ""},
      {"root, a folder of another user below a user's",
       0,
       {{false, kUser}, {false, kOther}},
       "open /w1: folder owned by uid 3999992 below a folder owned by uid 3999991"},
      {"root, a link of another user below a user's folder",
       0,
       {{false, kUser}, {true, kOther}},
       "open /w1: symbolic link owned by uid 3999992 below a folder owned by uid 3999991"},
      {"root, a folder of another user below a user's link",
       0,
       {{true, kUser}, {false, kOther}},
       "open /w1: folder owned by uid 3999992 below a symbolic link owned by uid 3999991"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnerRule rule(c.user);
    std::string error;
    // Stops at the first refusal, so the expected text belongs to the earliest bad step. In the
    // row with another user's link at "/w0", the folder "/w1" is not looked at.
    for (std::size_t i = 0; i < c.way.size() && error.empty(); ++i) {
      const std::string path = "/w" + std::to_string(i);
      const Result<void> checked = c.way[i].link ? rule.follow(path, ownedBy(c.way[i].owner))
                                                 : rule.pass(path, ownedBy(c.way[i].owner));
      if (!checked) {
        error = checked.error().message();
      }
    }
    EXPECT_EQ(c.error, error);
  }
}

TEST(Walk, ChecksTheFoldersThatLinksOnTheWayLeadTo) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give folders to other users";
  }
  constexpr uid_t kUser = 3999991;
  constexpr uid_t kOther = 3999992;
  const testsupport::TempDir tmp;
  // "a" is the user's; "a/up" (root's link) leads on to "b/c".
  std::filesystem::create_directories(tmp / "a");
  std::filesystem::create_directories(tmp / "b/c");
  // Only "a" changes hands here. The test runs as root, so "b" and the link "a/up" made below
  // belong to root, and the one possible clash is between the owners of "a" and "b/c".
  ASSERT_EQ(0, ::chown((tmp / "a").c_str(), kUser, kUser));
  struct Case {
    const char* name;
    std::string target;  // of the link "a/up"
    uid_t cOwner;
    std::string error;  // "" when the way may be taken
  };
  // The text names the folder the link leads to, not "a/up". Both refused rows share it, so the
  // targets "../b/./c" and "b//c/" must come out as the same plain path.
  const std::string refused =
      "open " + (tmp / "b/c") + ": folder owned by uid 3999992 below a folder owned by uid 3999991";
  const Case cases[] = {
      {"relative target with .. and .", "../b/./c", kOther, refused},
      {"absolute target", tmp / "b//c/", kOther, refused},
      {"the same user's folder at the target", "../b/./c", kUser, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Does nothing on the first row, where no link exists yet; on later rows it makes room, since
    // create_symlink fails on a name that is taken.
    std::filesystem::remove(tmp / "a/up");
    std::filesystem::create_symlink(c.target, tmp / "a/up");
    ASSERT_EQ(0, ::chown((tmp / "b/c").c_str(), c.cOwner, c.cOwner));
    OwnerRule rule(0);
    // config.json is not created, so the accepted row also shows that a missing last name is no
    // error.
    const Result<Walk> checked = walk(tmp / "a/up/config.json", rule, true);
    EXPECT_EQ(c.error, checked ? "" : checked.error().message());
  }
}

/// Makes the chain of `count` links "NAME0" -> "NAME1" -> ... -> `end` in `dir`.
void makeChain(const std::filesystem::path& dir, const std::string& name, int count,
               const std::string& end) {
  for (int i = 0; i < count; ++i) {
    // The last link points at `end`, the others at their successor: a count of 3 with the name "d"
    // gives d0 -> d1, d1 -> d2, d2 -> end. The targets are bare names, so they resolve inside
    // `dir`.
    std::filesystem::create_symlink(i + 1 == count ? end : name + std::to_string(i + 1),
                                    dir / (name + std::to_string(i)));
  }
}

// Where the kernel's own open of a path ends is the oracle: the walk ends on
// the same file, or fails with the same cause.
TEST(Walk, EndsWhereTheKernelsOpenEnds) {
  const testsupport::TempDir tmp;
  std::filesystem::create_directories(tmp / "sub");
  std::ofstream(tmp / "file") << "x";
  std::ofstream(tmp / "sub/inner") << "x";
  // Linux follows at most 40 links in one lookup and fails with ELOOP at the next, so chains of 40
  // and 41 sit on both sides of the limit.
  makeChain(tmp.path(), "forty", 40, "file");
  makeChain(tmp.path(), "fortyone", 41, "file");
  // The links d0 to d38 and then "tosub" make 40 in all; the chain "e" below has one more and goes
  // over the limit.
  makeChain(tmp.path(), "d", 39, "tosub");  // and "tosub" the 40th
  makeChain(tmp.path(), "e", 40, "tosub");
  std::filesystem::create_symlink("loop", tmp / "loop");
  std::filesystem::create_symlink("sub/../file", tmp / "dotdot");
  std::filesystem::create_symlink("sub/new.json", tmp / "dangling");
  std::filesystem::create_symlink("sub", tmp / "tosub");
  std::filesystem::create_symlink(tmp / "sub", tmp / "absolute");
  struct Case {
    const char* name;
    std::string path;    // in tmp
    std::string end;     // in tmp
    int errnum;          // 0: the walk ends on `end`
    bool exists = true;  // whether `end` is there
  };
  const Case cases[] = {
      {"a chain of exactly 40 links", "forty0", "file", 0},
      {"a chain of 41 links", "fortyone0", "", ELOOP},
      {"40 links on the way to a folder", "d0/inner", "sub/inner", 0},
      {"41 links on the way to a folder", "e0/inner", "", ELOOP},
      {"a link to itself", "loop", "", ELOOP},
      {"a link through a folder and up again", "dotdot", "file", 0},
      {"up from a folder reached by a link", "tosub/../file", "file", 0},
      {"an absolute link", "absolute/inner", "sub/inner", 0},
      {"a dangling link, the file to make", "dangling", "sub/new.json", 0, false},
      {"a missing folder", "missing/new.json", "", ENOENT},
      {"a file as a folder", "file/new.json", "", ENOTDIR},
      {"a folder as the file", "tosub", "", EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / c.path;
    // The files made above belong to this user, so the owner checks pass and the rows test path
    // resolution alone.
    OwnerRule rule(::geteuid());
    const Result<Walk> at = walk(path, rule, true);
    // Opening for writing is what makes a folder fail with EISDIR; a read-only open would succeed.
    // Without O_CREAT the dangling link fails here with ENOENT although the walk accepts it, which
    // is why the kernel's success is required only for rows whose file exists.
    const Fd kernel(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    const int kernelErrnum = kernel.valid() ? 0 : errno;
    if (c.errnum != 0) {
      EXPECT_EQ(c.errnum, kernelErrnum);
      // ASSERT leaves the test here, because the next line reads an error that a successful walk
      // does not have.
      ASSERT_FALSE(at);
      // The error carries the path as it was asked for, not the link target at which the lookup
      // failed.
      EXPECT_EQ(Error("open", path, c.errnum).message(), at.error().message());
      continue;
    }
    ASSERT_TRUE(at) << at.error().message();
    EXPECT_EQ(tmp / c.end, at->path());
    struct stat folder {};
    // The folder must be the one that really holds the end of the walk: for "dangling" that is
    // "sub", not the folder in which the link lies.
    ASSERT_EQ(0, ::stat(std::filesystem::path(tmp / c.end).parent_path().c_str(), &folder));
    EXPECT_TRUE(sameFile(folder, at->folderStatus));
    // The status is empty exactly when the last name does not exist yet; the folder's status is
    // there in both cases.
    ASSERT_EQ(c.exists, at->status.has_value());
    if (c.exists) {
      struct stat opened {};
      ASSERT_EQ(0, kernelErrnum);
      // Takes the status from the open descriptor, so the comparison is with the very file the
      // kernel reached.
      ASSERT_EQ(0, ::fstat(kernel.get(), &opened));
      EXPECT_TRUE(sameFile(opened, *at->status));
    }
  }
}

// Needs a user database that calls uid 0 "root" and has no entry for 3999991.
TEST(DescribeUser, GivesTheNameWhereThereIsOne) {
  EXPECT_EQ("root (uid 0)", describeUser(0));
  EXPECT_EQ("uid 3999991", describeUser(3999991));
}

}  // namespace
}  // namespace platform::store
