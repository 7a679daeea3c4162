// Tests of the line reader: lines, long lines, pipes, read errors, trimming, typed lines.
#include "cli/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own count of the heap; GCC ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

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

/// Bytes of heap memory in use in this process now.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

TEST(LineReader, ReturnsAMegabyteLineWholeAndGivesItsMemoryBack) {
  const std::string huge(std::size_t{1024} * 1024, 'x');
  testsupport::TempDir dir;
  Fd fd = openWithContent(dir, huge + "\nshort\n");
  ASSERT_TRUE(fd.valid());
  const std::size_t before = heapInUse();
  LineReader reader(fd.get());
  EXPECT_EQ(huge + "\n", nextLine(reader));
  // The line is gone; what the reader still holds is far less than it.
  EXPECT_LT(heapInUse(), before + huge.size() / 2);
  EXPECT_EQ("short\n", nextLine(reader));
}

TEST(LineReader, ReturnsLongLinesWholeAcrossItsReads) {
  constexpr std::size_t kRead = std::size_t{64} * 1024;
  // Lengths with their line feed at the edges of one read, and lines of many reads.
  const std::size_t lengths[] = {kRead - 1, kRead, kRead + 1, 16 * kRead, 48 * kRead + 12345};
  std::string input;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    std::string line(lengths[i] - 1, static_cast<char>('a' + i));
    line[line.size() / 2] = 'M';  // a byte to miss where pieces are put together wrongly
    line += '\n';
    expected.push_back(line);
    expected.push_back("short\n");
    input += line + "short\n";
  }
  testsupport::TempDir dir;
  Fd fd = openWithContent(dir, input);
  ASSERT_TRUE(fd.valid());
  LineReader reader(fd.get());
  const Outcome outcome = readAll(reader);
  ASSERT_EQ(expected.size(), outcome.lines.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(expected[i] == outcome.lines[i]) << "line " << i;
  }
  EXPECT_TRUE(outcome.ended);
}

TEST(LineReader, WaitsForTheRestOfALineFromAPipe) {
  // A pipe left non-blocking by the caller is waited on just the same.
  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
    int ends[2];
    ASSERT_EQ(0, ::pipe(ends));
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    if (nonBlocking) {
      ASSERT_EQ(0, ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK));
    }
    // The pieces cut lines apart; the reader must put them together.
    std::thread writer([fd = std::move(writeEnd)]() mutable {
      for (std::string_view piece : {"ab", "c\nd", "e\n\r", "\nlast"}) {
        ASSERT_EQ(static_cast<ssize_t>(piece.size()),
                  ::write(fd.get(), piece.data(), piece.size()));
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

/// A pipe whose read end holds `bytes` and whose write end is open or closed.
struct Pipe {
  Fd readEnd;
  Fd writeEnd;
};

Pipe pipeWith(std::string_view bytes, bool closed) {
  int ends[2];
  EXPECT_EQ(0, ::pipe(ends));
  Pipe pipe{Fd(ends[0]), Fd(ends[1])};
  EXPECT_TRUE(platform::writeAll(pipe.writeEnd.get(), bytes, "pipe"));
  if (closed) {
    EXPECT_TRUE(pipe.writeEnd.close("pipe"));
  }
  return pipe;
}

/// How a test reads: plain lines, or lines typed on a terminal without keys.
struct ReadWith {
  const char* name;
  bool typed;
};
constexpr ReadWith kReadWith[] = {{"next", false}, {"nextTyped", true}};

platform::Result<std::optional<std::string>> readLine(LineReader& reader, bool typed) {
  return typed ? reader.nextTyped(Typing{}) : reader.next();
}

/// The system call the thread `tid` of this process waits in, -1 when running.
long syscallOf(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return file >> number ? number : -1;
}

std::atomic<int> interruptions{0};

void countInterruption(int) {
  interruptions.fetch_add(1);
}

TEST(LineReader, ReadsOnAfterASignalInterruptsItsWait) {
  // A handler without SA_RESTART: the wait ends with EINTR, and the reader
  // must wait again for as much as before.
  struct sigaction handler {};
  handler.sa_handler = countInterruption;
  sigemptyset(&handler.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(0, ::sigaction(SIGUSR1, &handler, &before));
  for (const ReadWith& how : kReadWith) {
    SCOPED_TRACE(how.name);
    Pipe pipe = pipeWith("", false);
    const pid_t readerThread = ::gettid();
    const pthread_t readerHandle = ::pthread_self();
    std::atomic<bool> done{false};
    const auto waiting = [&] { return done || syscallOf(readerThread) == SYS_ppoll; };
    // Before each line, the reader is interrupted while it waits for it.
    std::thread writer([&] {
      for (const char* line : {"one\n", "two\n", "three\n"}) {
        while (!waiting()) {
          std::this_thread::yield();
        }
        const int seen = interruptions.load();
        ::pthread_kill(readerHandle, SIGUSR1);
        while (!done && (interruptions.load() == seen || !waiting())) {
          std::this_thread::yield();
        }
        EXPECT_TRUE(platform::writeAll(pipe.writeEnd.get(), line, "pipe"));
      }
      EXPECT_TRUE(pipe.writeEnd.close("pipe"));
    });
    LineReader reader(pipe.readEnd.get());
    std::vector<std::string> lines;
    for (;;) {
      platform::Result<std::optional<std::string>> line = readLine(reader, how.typed);
      if (!line || !*line) {
        EXPECT_TRUE(line) << line.error().message();
        break;
      }
      lines.push_back(**line);
    }
    done = true;
    writer.join();
    EXPECT_EQ((std::vector<std::string>{"one\n", "two\n", "three\n"}), lines);
  }
  ::sigaction(SIGUSR1, &before, nullptr);
}

TEST(LineReader, SharingANonBlockingPipeEndsOnlyAtItsEnd) {
  // Both readers wake for each line and one of them takes it; the other's
  // read fails with EAGAIN, which is no end of input.
  constexpr int kLines = 300;
  for (const ReadWith& how : kReadWith) {
    SCOPED_TRACE(how.name);
    Pipe pipe = pipeWith("", false);
    ASSERT_EQ(0, ::fcntl(pipe.readEnd.get(), F_SETFL, O_NONBLOCK));
    std::atomic<bool> closed{false};
    std::thread writer([&] {
      for (int i = 0; i < kLines; ++i) {
        EXPECT_TRUE(platform::writeAll(pipe.writeEnd.get(), std::to_string(i) + "\n", "pipe"));
        // One line at a time, so that both readers wake for each.
        int unread = 1;
        while (::ioctl(pipe.readEnd.get(), FIONREAD, &unread) == 0 && unread > 0) {
          std::this_thread::yield();
        }
      }
      closed = true;  // before the close, after which an end is true
      EXPECT_TRUE(pipe.writeEnd.close("pipe"));
    });
    std::string taken;  // what the other reader took
    std::thread other([&] {
      LineReader competitor(pipe.readEnd.get());
      while (platform::Result<std::optional<std::string>> line = competitor.next()) {
        if (!*line) {
          break;
        }
        taken += **line;
      }
    });
    LineReader reader(pipe.readEnd.get());
    std::string got;
    for (;;) {
      platform::Result<std::optional<std::string>> line = readLine(reader, how.typed);
      if (!line || !*line) {
        EXPECT_TRUE(line) << line.error().message();
        break;
      }
      got += **line;
    }
    EXPECT_TRUE(closed) << "input ended before its end, after " << got.size() << " bytes";
    writer.join();
    other.join();
    // Every line went whole to one reader or the other, in order.
    std::vector<int> numbers;
    for (const std::string* text : {&got, &taken}) {
      std::istringstream lines(*text);
      for (std::string line; std::getline(lines, line);) {
        numbers.push_back(std::stoi(line));
      }
    }
    std::sort(numbers.begin(), numbers.end());
    ASSERT_EQ(static_cast<std::size_t>(kLines), numbers.size());
    for (int i = 0; i < kLines; ++i) {
      EXPECT_EQ(i, numbers[i]);
    }
  }
}

/// The keys Linux gives a new terminal: erase ^?, kill ^U, word erase ^W,
/// literal next ^V, end of input ^D.
LineEditing linuxKeys(bool utf8) {
  LineEditing keys;
  keys.erase = 0x7f;
  keys.kill = 0x15;
  keys.wordErase = 0x17;
  keys.literalNext = 0x16;
  keys.endOfInput = 0x04;
  keys.reprint = 0x12;
  keys.utf8 = utf8;
  return keys;
}

TEST(LineReader, EditsATypedLineWithTheTerminalsKeys) {
  struct Case {
    const char* name;
    std::string typed;
    LineEditing keys;
    bool ended;
    std::string line;
  };
  LineEditing keys = linuxKeys(true);
  keys.endOfLine = 0x01;
  keys.endOfLine2 = 0x02;
  const LineEditing bytes = linuxKeys(false);
  LineEditing killByCharacter = keys;
  killByCharacter.killByCharacter = true;
  const LineEditing none;
  // The keys in octal, as stty shows them: erase \177 (^?), kill \025 (^U), word erase \027
  // (^W), literal next \026 (^V), reprint \022 (^R), end of input \004 (^D), and here end of
  // line \001 and end of line 2 \002; a UTF-8 "ü" is \303\274.
  const Case cases[] = {
      {"plain", "token\n", keys, false, "token\n"},
      {"erase", "tokx\177en\n", keys, false, "token\n"},
      {"erase on an empty line", "\177\177a\n", keys, false, "a\n"},
      {"erase takes a whole UTF-8 character", "M\303\274\177u\n", keys, false, "Mu\n"},
      {"erase takes a two-byte first character", "\303\274\177u\n", keys, false, "u\n"},
      {"erase takes one byte without UTF-8", "M\303\274\177\n", bytes, false, "M\303\n"},
      {"kill", "wrong\025right\n", keys, false, "right\n"},
      {"word erase takes the word and what follows it", "abc def-- \027xyz\n", keys, false,
       "abc xyz\n"},
      {"word erase stops before punctuation", "abc-def\027x\n", keys, false, "abc-x\n"},
      {"word erase counts non-ASCII as letters", "ab \303\274\303\274\027c\n", keys, false,
       "ab c\n"},
      {"literal next", "a\026\177b\026\025\026\004\n", keys, false, "a\177b\025\004\n"},
      {"a literal line feed ends the answer, not the terminal's line", "a\026\nb\177c\n", keys,
       false, "a\n"},
      {"reprint is no character", "AB\022CD\n", keys, false, "ABCD\n"},
      {"end of line is kept and hands the line over", "ab\001\177\177c\n", keys, false,
       "ab\001c\n"},
      {"end of line 2 likewise", "ab\002\025c\n", keys, false, "ab\002c\n"},
      {"no erasing over what end of input handed over", "ab\004\177\025c\n", keys, false, "abc\n"},
      {"end of input after end of line ends the input", "ab\001\004", keys, true, ""},
      {"erase leaves lone continuation bytes", "\274\274\177x\n", keys, false, "\274\274x\n"},
      {"erase takes a whole four-byte character", "a\360\237\230\200\177b\n", keys, false, "ab\n"},
      {"erase takes one byte of four without UTF-8", "a\360\237\230\200\177\177\177\177b\n", bytes,
       false, "ab\n"},
      {"kill by character stops at lone continuation bytes", "\274ab\025c\n", killByCharacter,
       false, "\274c\n"},
      {"word erase: D7 is no letter", "a\327b\027c\n", bytes, false, "a\327c\n"},
      {"word erase: C3 is a letter", "a\303b\027c\n", bytes, false, "c\n"},
      {"word erase: a continuation byte ends a word without UTF-8", "\303\251a\027b\n", bytes,
       false, "\303\251b\n"},
      {"end of input on an empty line", "\004rest\n", keys, true, ""},
      {"end of input after a kill", "abc\025\004", keys, true, ""},
      {"end of input key inside a line is ignored", "ab\004c\n", keys, false, "abc\n"},
      {"input ending before a line feed", "abc", keys, true, ""},
      {"without keys every byte is data", "a\177\025\027\026\004\n", none, false,
       "a\177\025\027\026\004\n"},
      {"carriage return and NUL are data", std::string("a\r\0\n", 4), keys, false,
       std::string("a\r\0\n", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe = pipeWith(c.typed, true);
    LineReader reader(pipe.readEnd.get());
    platform::Result<std::optional<std::string>> line =
        reader.nextTyped(Typing{c.keys, nullptr, {}});
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(c.ended, !*line);
    EXPECT_EQ(c.line, line->value_or(""));
  }
}

TEST(LineReader, LeavesWhatFollowsATypedLineForTheNextLines) {
  // Read in one go with the token, the next answers are edited with its keys too.
  Pipe pipe = pipeWith("tok\177\177en\npars\177\177rser\nfolder", false);
  LineReader reader(pipe.readEnd.get());
  platform::Result<std::optional<std::string>> line =
      reader.nextTyped(Typing{linuxKeys(true), nullptr, {}});
  ASSERT_TRUE(line && *line);
  EXPECT_EQ("ten\n", **line);
  EXPECT_EQ("parser\n", nextLine(reader));
  ASSERT_TRUE(platform::writeAll(pipe.writeEnd.get(), "\n", "pipe"));
  EXPECT_EQ("folder\n", nextLine(reader));
}

TEST(LineReader, KeepsAnEndOfInputTypedRightAfterALine) {
  // "token\n^D" in one go: the next question meets the end of input, not what
  // comes later.
  Pipe pipe = pipeWith("token\n\004", false);
  LineReader reader(pipe.readEnd.get());
  platform::Result<std::optional<std::string>> line =
      reader.nextTyped(Typing{linuxKeys(true), nullptr, {}});
  ASSERT_TRUE(line && *line);
  EXPECT_EQ("token\n", **line);
  ASSERT_TRUE(platform::writeAll(pipe.writeEnd.get(), "later\n", "pipe"));
  platform::Result<std::optional<std::string>> end = reader.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(std::nullopt, *end);
}

int stopChecks = 0;

TEST(LineReader, StartsATypedLineAnewWhenAStopThrewItAway) {
  // The stop is reported at the second check, once "thrown" has been read.
  Pipe pipe = pipeWith("thrown", false);
  LineReader reader(pipe.readEnd.get());
  stopChecks = 0;
  int asked = 0;
  const Typing typing{linuxKeys(true), [] { return ++stopChecks == 2; },
                      [&] {
                        ++asked;
                        EXPECT_TRUE(platform::writeAll(pipe.writeEnd.get(), "kept\n", "pipe"));
                      }};
  platform::Result<std::optional<std::string>> line = reader.nextTyped(typing);
  ASSERT_TRUE(line && *line);
  EXPECT_EQ("kept\n", **line);
  EXPECT_EQ(1, asked);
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
