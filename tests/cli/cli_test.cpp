// Tests of the dialogue inside the test process: an input that gives no answer ends it as a value.
#include "cli/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace cli {
namespace {

/// What the dialogue wrote while it ran.
struct Transcript {
  std::string out;
  std::string err;
};

void redirect(int fd, const std::string& path, int flags) {
  const platform::Fd file(::open(path.c_str(), flags | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(fd, ::dup2(file.get(), fd));
}

/// Runs `run` with standard input read from `input` and standard output and
/// error written to files, and puts the console back before anything is
/// checked, so that a failed check is reported on the console.
template <typename Run>
Transcript withConsole(std::string_view input, Run run) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "in", input);
  const platform::Fd saved[] = {platform::Fd(::dup(0)), platform::Fd(::dup(1)),
                                platform::Fd(::dup(2))};
  std::fflush(nullptr);  // the test framework's buffered output stays on the console
  redirect(0, dir / "in", O_RDONLY);
  redirect(1, dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
  redirect(2, dir / "err", O_WRONLY | O_CREAT | O_TRUNC);
  run();
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd].get(), fd);
  }
  return {testsupport::readFile(dir / "out"), testsupport::readFile(dir / "err")};
}

constexpr std::string_view kFirstQuestion =
    "Welcome to the setup of the tessaral auto uploader\n"
    "This is the fully manual version of the setup, hence you will be asked for each value\n"
    "\nPlease enter URL of the instance of tessaral you work in.\n"
    "This should be a regional instance (e.g. rhineland.tessaral.org), not an aggregated one like "
    "global.tessaral.net.\n";

TEST(RunManualSetup, ReturnsStatusTwoWhenTheInputGivesNoAnswer) {
  struct Case {
    const char* name;
    std::string_view input;
  };
  const Case cases[] = {
      {"input ends at once", ""},
      {"a last line without its line feed", "https://rhineland.tessaral.org"},
  };
  // A configuration directory that the store could use, so that the run gets to the questions.
  const testsupport::TempDir configHome;
  testsupport::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", configHome.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = 0;
    const Transcript shown = withConsole(c.input, [&] { status = RunManualSetup(); });
    EXPECT_EQ(2, status);
    EXPECT_EQ(std::string(kFirstQuestion) + "Failed to get console input!\n", shown.out);
    EXPECT_EQ("EOF\n", shown.err);
  }
}

TEST(GetConsoleInput, ReturnsTheLinesThenNothingOnceInputEnds) {
  std::vector<std::optional<std::string>> lines;
  const Transcript shown = withConsole("first\r\n\n second \n", [&] {
    for (int i = 0; i < 4; ++i) {
      lines.push_back(getConsoleInput());
    }
  });
  const std::vector<std::optional<std::string>> expected = {"first", "", " second ", std::nullopt};
  EXPECT_EQ(expected, lines);
  EXPECT_EQ("Failed to get console input!\n", shown.out);
  EXPECT_EQ("EOF\n", shown.err);
}

}  // namespace
}  // namespace cli
