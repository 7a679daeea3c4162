// Tests of paths as text.
#include "platform/path.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// The paths need not exist: "/home/anna/../bob" becomes "/home/bob" from the text alone, without
// asking whether an element is a symbolic link.
TEST(CleanPath, ResolvesElementsByText) {
  struct Case {
    const char* name;
    const char* path;
    const char* cleaned;
  };
  // A dot-dot removes the nearest plain name before it. In "../a/../.." the second one removes
  // "a"; the third finds only a kept dot-dot, so it is added and "../.." results. An absolute path
  // has nothing above its root, so there it is dropped.
  const Case cases[] = {
      {"empty path", "", "."},
      {"root", "/", "/"},
      {"already clean", "/home/anna/.config", "/home/anna/.config"},
      {"repeated separators", "//home///anna", "/home/anna"},
      {"trailing separator", "/home/anna/", "/home/anna"},
      {"dot elements", "/./home/./anna/.", "/home/anna"},
      {"dot-dot removes the element before", "/home/anna/../bob", "/home/bob"},
      {"dot-dot at the root is dropped", "/../../etc", "/etc"},
      {"only dot-dots at the root", "/..", "/"},
      {"relative dot-dot at the start stays", "../../a", "../../a"},
      {"relative dot-dot past its elements stays", "a/../../b", "../b"},
      {"relative back to nothing", "a/..", "."},
      {"relative dot", "./", "."},
      {"dot-dot does not eat a kept dot-dot", "../a/../..", "../.."},
      {"names that only look like dots", "/a/.../..b/b..", "/a/.../..b/b.."},
      {"tilde is a plain name", "~/x", "~/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cleaned, cleanPath(c.path));
  }
}

TEST(JoinPath, JoinsWithOneSeparatorAndCleans) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    const char* joined;
  };
  // The second part is always placed below the first, even with a leading slash: "/cfg" and
  // "/config.json" give "/cfg/config.json". Two empty parts give an empty text, unlike cleaning an
  // empty path, which gives ".".
  const Case cases[] = {
      {"plain", "/home/anna/.config", "tessaral-uploader", "/home/anna/.config/tessaral-uploader"},
      {"trailing slash on the first", "/cfg/", "config.json", "/cfg/config.json"},
      {"leading slash on the second", "/cfg", "/config.json", "/cfg/config.json"},
      {"dot-dot in the second", "/work/dir", "../other", "/work/other"},
      {"relative first part", ".config", "tessaral-uploader", ".config/tessaral-uploader"},
      {"empty first part", "", "a//b/", "a/b"},
      {"empty second part", "/a/./b/", "", "/a/b"},
      {"both empty", "", "", ""},
      {"dot as the second", "/work", ".", "/work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.joined, joinPath(c.first, c.second));
  }
}

TEST(IsAbsolutePath, OnlyALeadingSlashCounts) {
  EXPECT_TRUE(isAbsolutePath("/"));
  // An unclean path counts as well, since it need not be cleaned before it is asked about.
  EXPECT_TRUE(isAbsolutePath("//x"));
  EXPECT_FALSE(isAbsolutePath(""));
  EXPECT_FALSE(isAbsolutePath("~/x"));
  EXPECT_FALSE(isAbsolutePath("./x"));
}

TEST(FolderOf, SplitsAtTheLastSlash) {
  struct Case {
    const char* name;
    const char* path;
    const char* folder;
  };
  // The path is cut, not cleaned: "a//b" loses its last slash and "b", which leaves "a/". Two
  // cases would leave nothing useful: a file in the root gives "/", and a name without a slash
  // gives ".".
  const Case cases[] = {
      {"file in a folder", "/home/u/config.json", "/home/u"},
      {"file in the root", "/config.json", "/"},
      {"relative file", "a/b", "a"},
      {"bare name", "config.json", "."},
      {"doubled slash kept", "a//b", "a/"},
      {"trailing slash", "a/", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.folder, folderOf(c.path));
  }
}

}  // namespace
}  // namespace platform
