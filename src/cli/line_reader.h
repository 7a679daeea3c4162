#pragma once

#include <cstddef>
#include <string>

namespace cli {

/// Reads lines from a file descriptor through its own buffer, so that each
/// call continues exactly where the last one stopped.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  /// The next line up to and including its line feed, in `line`. Returns an
  /// empty string on success, "EOF" when input ends before a line feed (the
  /// bytes of an unfinished last line are dropped), or the read error's text.
  std::string next(std::string& line);

  /// Memory the reader keeps between calls; small again after a long line.
  std::size_t bufferCapacity() const { return buffer_.capacity(); }

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
};

/// Removes every carriage return and line feed from both ends.
std::string trimLineEnd(std::string line);

}  // namespace cli
