// The line reader: lines of standard input, and lines typed on a terminal edited as it would.
#include "cli/line_reader.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/signals.h"
#include "platform/utf8.h"

namespace cli {

namespace {

/// Bytes asked of one read(2); a longer line takes several reads.
constexpr std::size_t kScratchSize = std::size_t{64} * 1024;

/// The unit in which a line longer than the scratch area is kept until it ends.
constexpr std::size_t kBlockSize = std::size_t{1024} * 1024;

bool isLineEnd(char c) {
  return c == '\r' || c == '\n';
}

std::string nameOf(int fd) {
  return "/dev/fd/" + std::to_string(fd);
}

/// Waits until `fd` has something to read: input, its end or an error. With
/// `mask`, that mask is in place while it waits, and a signal handled
/// meanwhile ends the wait with EINTR. Returns 0 or the errno.
int waitForInput(int fd, const sigset_t* mask) {
  struct pollfd polled {};
  polled.fd = fd;
  polled.events = POLLIN;
  return ::ppoll(&polled, 1, nullptr, mask) < 0 ? errno : 0;
}

/// The bytes of a line longer than the scratch area until its end comes, in
/// blocks of memory of their own. Each block is given back as soon as it has
/// been copied into the line, so the line is held once: copying it whole at
/// the end, or growing one string by doubling, would hold it twice.
class LongLine {
 public:
  LongLine() = default;
  LongLine(const LongLine&) = delete;
  LongLine& operator=(const LongLine&) = delete;
  ~LongLine() {
    for (char* block : blocks_) {
      if (block != nullptr) {
        ::munmap(block, kBlockSize);
      }
    }
  }

  bool empty() const { return size_ == 0; }

  /// Throws std::bad_alloc when there is no memory left.
  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t used = size_ % kBlockSize;
      if (used == 0) {
        blocks_.reserve(blocks_.size() + 1);
        void* block =
            ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
          throw std::bad_alloc();
        }
        blocks_.push_back(static_cast<char*>(block));
      }
      const std::size_t taken = std::min(bytes.size(), kBlockSize - used);
      std::memcpy(blocks_.back() + used, bytes.data(), taken);
      size_ += taken;
      bytes.remove_prefix(taken);
    }
  }

  /// Puts the bytes kept and then `tail` into `line`, which must be empty.
  void moveInto(std::string& line, std::string_view tail) {
    // Reserved memory is the system's until it is written, so the line grows
    // in memory only as fast as the blocks are given back.
    line.reserve(size_ + tail.size());
    for (char*& block : blocks_) {
      line.append(block, std::min(kBlockSize, size_ - line.size()));
      ::munmap(block, kBlockSize);
      block = nullptr;
    }
    blocks_.clear();
    size_ = 0;
    line.append(tail);
  }

 private:
  std::vector<char*> blocks_;
  std::size_t size_ = 0;
};

bool isKey(int key, char c) {
  return key >= 0 && static_cast<unsigned char>(c) == key;
}

/// Where the last character of a non-empty `line` starts.
std::size_t lastCharacter(const std::string& line, bool utf8) {
  std::size_t start = line.size() - 1;
  while (utf8 && start > 0 && platform::isUtf8Continuation(line[start])) {
    --start;
  }
  return start;
}

/// Whether a character whose first byte is `first` belongs to a word: ASCII
/// letters, digits and '_', and every character beyond ASCII.
bool inWord(char first) {
  const auto byte = static_cast<unsigned char>(first);
  const auto lower = static_cast<unsigned char>(byte | 0x20);
  return byte >= 0x80 || (byte >= '0' && byte <= '9') || (lower >= 'a' && lower <= 'z') ||
         byte == '_';
}

void eraseCharacter(std::string& line, bool utf8) {
  if (!line.empty()) {
    line.erase(lastCharacter(line, utf8));
  }
}

/// Deletes what follows the last word, then the word, as Linux's terminals do.
void eraseWord(std::string& line, bool utf8) {
  bool seenWord = false;
  while (!line.empty()) {
    const std::size_t start = lastCharacter(line, utf8);
    const bool word = inWord(line[start]);
    if (seenWord && !word) {
      return;
    }
    seenWord = seenWord || word;
    line.erase(start);
  }
}

enum class Typed { More, Line, EndOfInput };

/// Applies one typed byte to the line typed so far, in the order in which a
/// terminal's line editing looks at it.
Typed applyTyped(std::string& line, bool& literal, const LineEditing& keys, char c) {
  if (literal) {
    literal = false;
    line += c;
  } else if (isKey(keys.erase, c)) {
    eraseCharacter(line, keys.utf8);
  } else if (isKey(keys.kill, c)) {
    line.clear();
  } else if (isKey(keys.wordErase, c)) {
    eraseWord(line, keys.utf8);
  } else if (isKey(keys.literalNext, c)) {
    literal = true;
  } else if (c == '\n') {
    line += c;
    return Typed::Line;
  } else if (isKey(keys.endOfInput, c)) {
    // Elsewhere, the terminal handed over the line so far, and the line went
    // on with what was typed next.
    if (line.empty()) {
      return Typed::EndOfInput;
    }
  } else {
    line += c;
  }
  return Typed::More;
}

}  // namespace

LineReader::LineReader(int fd)
    : fd_(fd), scratch_(std::make_unique_for_overwrite<char[]>(kScratchSize)) {}

platform::Result<bool> LineReader::fill() {
  begin_ = 0;
  end_ = 0;
  for (;;) {
    const ssize_t got =
        platform::retryOnInterrupt([&] { return ::read(fd_, scratch_.get(), kScratchSize); });
    if (got >= 0) {
      end_ = static_cast<std::size_t>(got);
      return got > 0;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return platform::Error("read", nameOf(fd_), errno);
    }
    // Left non-blocking by whoever started the program: waited on instead.
    int waited = 0;
    do {
      waited = waitForInput(fd_, nullptr);
    } while (waited == EINTR);
    if (waited != 0) {
      return platform::Error("poll", nameOf(fd_), waited);
    }
  }
}

platform::Result<std::optional<std::string>> LineReader::next() {
  std::string line;
  LongLine longLine;
  for (;;) {
    const char* const begin = scratch_.get() + begin_;
    const std::size_t available = end_ - begin_;
    const auto* found = static_cast<const char*>(std::memchr(begin, '\n', available));
    if (found != nullptr) {
      const std::string_view rest(begin, static_cast<std::size_t>(found + 1 - begin));
      if (longLine.empty()) {
        line.assign(rest);
      } else {
        longLine.moveInto(line, rest);
      }
      begin_ += rest.size();
      return std::optional(std::move(line));
    }
    longLine.append({begin, available});
    platform::Result<bool> filled = fill();
    if (!filled) {
      return std::move(filled).error();
    }
    if (!*filled) {
      return std::optional<std::string>();
    }
  }
}

platform::Result<std::optional<std::string>> LineReader::nextTyped(const Typing& typing) {
  std::string line;
  bool literal = false;
  for (;;) {
    {
      // Signals come only while the reader waits: a stop is then always seen
      // before the next wait, and no read is left halfway.
      const platform::HeldSignals held;
      for (;;) {
        while (begin_ < end_) {
          switch (applyTyped(line, literal, typing.keys, scratch_[begin_++])) {
            case Typed::More:
              break;
            case Typed::Line:
              return std::optional(std::move(line));
            case Typed::EndOfInput:
              return std::optional<std::string>();
          }
        }
        if (typing.stopped != nullptr && typing.stopped()) {
          break;
        }
        const int waited = waitForInput(fd_, &held.previous());
        if (waited == EINTR) {
          continue;
        }
        if (waited != 0) {
          return platform::Error("poll", nameOf(fd_), waited);
        }
        // Input is there, so the read does not wait with the signals held.
        begin_ = 0;
        end_ = 0;
        const ssize_t got = ::read(fd_, scratch_.get(), kScratchSize);
        if (got == 0) {
          return std::optional<std::string>();
        }
        if (got > 0) {
          end_ = static_cast<std::size_t>(got);
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
          return platform::Error("read", nameOf(fd_), errno);
        }
      }
    }
    // A stop threw away what was typed. Asked again with the signals let in:
    // showing the question may wait for the terminal (Ctrl-S).
    line.clear();
    literal = false;
    if (typing.askAgain) {
      typing.askAgain();
    }
  }
}

std::string trimLineEnd(std::string line) {
  std::size_t end = line.size();
  while (end > 0 && isLineEnd(line[end - 1])) {
    --end;
  }
  std::size_t begin = 0;
  while (begin < end && isLineEnd(line[begin])) {
    ++begin;
  }
  line.erase(end);
  line.erase(0, begin);
  return line;
}

}  // namespace cli
