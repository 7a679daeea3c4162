// Lines of standard input, read through a buffer of their own.
#include "cli/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/fd.h"

namespace cli {

namespace {

/// Bytes asked of one read(2); a longer line takes several reads.
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

/// A buffer that grew beyond this for one long line is given back once the
/// line has been taken, so a refused huge answer does not keep its memory.
constexpr std::size_t kKeptCapacity = 4 * kReadChunk;

bool isLineEnd(char c) {
  return c == '\r' || c == '\n';
}

}  // namespace

platform::Result<std::optional<std::string>> LineReader::next() {
  // Bytes before `scanned` are known to hold no line feed, so a long line
  // is searched once, not again after every read.
  std::size_t scanned = start_;
  for (;;) {
    const std::size_t end = buffer_.find('\n', scanned);
    if (end != std::string::npos) {
      std::string line(buffer_, start_, end + 1 - start_);
      start_ = end + 1;
      if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
      }
      if (buffer_.capacity() > kKeptCapacity && buffer_.size() - start_ <= kKeptCapacity) {
        buffer_.erase(0, start_);
        start_ = 0;
        buffer_.shrink_to_fit();
      }
      return std::optional(std::move(line));
    }
    scanned = buffer_.size();
    if (start_ > 0) {
      // Drop the lines already returned before the buffer grows.
      buffer_.erase(0, start_);
      scanned -= start_;
      start_ = 0;
    }
    const std::size_t filled = buffer_.size();
    buffer_.resize(filled + kReadChunk);
    const ssize_t got = platform::retryOnInterrupt(
        [&] { return ::read(fd_, buffer_.data() + filled, kReadChunk); });
    if (got <= 0) {
      const int errnum = errno;
      buffer_.clear();
      buffer_.shrink_to_fit();
      start_ = 0;
      if (got == 0) {
        return std::optional<std::string>();
      }
      return platform::Error("read", "/dev/fd/" + std::to_string(fd_), errnum);
    }
    buffer_.resize(filled + static_cast<std::size_t>(got));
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
