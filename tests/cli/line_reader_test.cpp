// Tests of the line reader: lines, long lines, pipes, read errors and trimming.
#include "cli/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "support/temp_dir.h"

namespace cli {
namespace {

using platform::Fd;

/// Everything the reader yields until input ends or a read fails, and how it stopped.
struct Outcome {
  std::vector<std::string> lines;
  bool ended = false;  ///< input ended
  std::string error;   ///< a read failed
};

Outcome readAll(LineReader& reader) {
  Outcome outcome;
  for (;;) {
    platform::Result<std::optional<std::string>> line = reader.next();
    if (!line) {
      outcome.error = line.error().message();
      return outcome;
    }
    if (!*line) {
      outcome.ended = true;
      return outcome;
    }
    outcome.lines.push_back(std::move(**line));
  }
}

/// The next line, which must be there.
std::string nextLine(LineReader& reader) {
  platform::Result<std::optional<std::string>> line = reader.next();
  EXPECT_TRUE(line && *line);
  return line && *line ? **line : "";
}

Fd openWithContent(const testsupport::TempDir& dir, std::string_view bytes) {
  const std::string path = dir / "input";
  testsupport::writeFile(path, bytes);
  return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(LineReader, SplitsInputIntoLinesUntilItEnds) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"several lines at once", "one\ntwo\nthree\n", {"one\n", "two\n", "three\n"}},
      {"carriage return kept for trimming", "a\r\nb\r\n", {"a\r\n", "b\r\n"}},
      {"empty lines are lines", "\n\nx\n", {"\n", "\n", "x\n"}},
      {"spaces stay", " y \n", {" y \n"}},
      {"last line without line feed is dropped", "a\nunfinished", {"a\n"}},
      {"nothing at all", "", {}},
      {"nul bytes are data", std::string("a\0b\n", 4), {std::string("a\0b\n", 4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    Fd fd = openWithContent(dir, c.input);
    ASSERT_TRUE(fd.valid());
    LineReader reader(fd.get());
    const Outcome outcome = readAll(reader);
    EXPECT_EQ(c.lines, outcome.lines);
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ("", outcome.error);
  }
}

TEST(LineReader, ReturnsAMegabyteLineWholeAndGivesItsMemoryBack) {
  const std::string huge(std::size_t{1024} * 1024, 'x');
  testsupport::TempDir dir;
  Fd fd = openWithContent(dir, huge + "\nshort\n");
  ASSERT_TRUE(fd.valid());
  LineReader reader(fd.get());
  EXPECT_EQ(huge + "\n", nextLine(reader));
  EXPECT_LT(reader.bufferCapacity(), huge.size() / 2);
  EXPECT_EQ("short\n", nextLine(reader));
}

TEST(LineReader, WaitsForTheRestOfALineFromAPipe) {
  int ends[2];
  ASSERT_EQ(0, ::pipe(ends));
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  // The pieces cut lines apart; the reader must put them together.
  std::thread writer([fd = std::move(writeEnd)]() mutable {
    for (std::string_view piece : {"ab", "c\nd", "e\n\r", "\nlast"}) {
      ASSERT_EQ(static_cast<ssize_t>(piece.size()), ::write(fd.get(), piece.data(), piece.size()));
    }
    ASSERT_TRUE(fd.close("pipe"));
  });
  LineReader reader(readEnd.get());
  const Outcome outcome = readAll(reader);
  writer.join();
  EXPECT_EQ((std::vector<std::string>{"abc\n", "de\n", "\r\n"}), outcome.lines);
  EXPECT_TRUE(outcome.ended);
  EXPECT_EQ("", outcome.error);
}

TEST(LineReader, ReportsAReadErrorByItsCause) {
  testsupport::TempDir dir;
  Fd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  LineReader reader(fd.get());
  const Outcome outcome = readAll(reader);
  EXPECT_FALSE(outcome.ended);
  EXPECT_NE(std::string::npos, outcome.error.find("is a directory")) << outcome.error;
}

TEST(TrimLineEnd, RemovesCarriageReturnsAndLineFeedsAtBothEndsOnly) {
  struct Case {
    const char* name;
    const char* line;
    const char* trimmed;
  };
  const Case cases[] = {
      {"line feed", "abc\n", "abc"},
      {"carriage return and line feed", "abc\r\n", "abc"},
      {"runs at both ends", "\r\n\n\rabc\r\r\n\n", "abc"},
      {"inner ones stay", "a\r\nb\n", "a\r\nb"},
      {"leading space stays", " y\n", " y"},
      {"tabs and spaces stay", "\t x \t\n", "\t x \t"},
      {"empty line", "\n", ""},
      {"only line ends", "\r\n\r\n", ""},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.trimmed, trimLineEnd(c.line));
  }
}

}  // namespace
}  // namespace cli
