// Lines of standard input, read through a buffer of their own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/result.h"

namespace cli {

/// Reads lines from a file descriptor through its own buffer, so that each
/// call continues exactly where the last one stopped.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  /// The next line up to and including its line feed; std::nullopt when
  /// input ends before a line feed (the bytes of an unfinished last line are
  /// dropped). Error: "read /dev/fd/N: cause".
  platform::Result<std::optional<std::string>> next();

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
