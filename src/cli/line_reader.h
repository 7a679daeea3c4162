// The line reader: lines of standard input, and lines typed on a terminal edited as it would.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"

namespace cli {

/// The editing keys of a terminal whose own line editing is off, for the
/// program to apply; -1 where the terminal has no such key.
struct LineEditing {
  int erase = -1;        ///< deletes the last character (whole, in UTF-8)
  int kill = -1;         ///< deletes the whole line
  int wordErase = -1;    ///< deletes the last word and what follows it
  int literalNext = -1;  ///< takes the next byte as it is
  int endOfInput = -1;   ///< ends the input on an empty line; ignored elsewhere
  bool utf8 = false;     ///< whether a character is a UTF-8 sequence, not a byte
};

/// How LineReader::nextTyped reads a line typed on a terminal.
struct Typing {
  LineEditing keys;
  /// Called with every signal held back before each wait for input: whether
  /// what was typed of the line is gone (a stop threw it away) since the last
  /// call.
  bool (*stopped)() = nullptr;
  /// Called when what was typed was thrown away, before reading on.
  std::function<void()> askAgain;
};

/// Reads lines from a file descriptor through a scratch area of its own, so
/// that each call continues exactly where the last one stopped. Standard
/// input left non-blocking by the caller is waited on as if it blocked.
class LineReader {
 public:
  explicit LineReader(int fd);

  /// The next line up to and including its line feed; std::nullopt when
  /// input ends before a line feed (the bytes of an unfinished last line are
  /// dropped). Error: "read /dev/fd/N: cause". A long line is held once: in
  /// memory of the reader's only until it is complete. Throws std::bad_alloc
  /// when a line does not fit into memory.
  platform::Result<std::optional<std::string>> next();

  /// Like next(), for a terminal that hands over every byte as it is typed:
  /// applies `typing.keys` to the bytes as the terminal's own line editing
  /// would, ends the input at the end-of-input key on an empty line, and
  /// starts the line anew when `typing.stopped` says so. Signals arrive only
  /// while it waits for input.
  platform::Result<std::optional<std::string>> nextTyped(const Typing& typing);

 private:
  /// Reads what is there into the empty scratch area; false at the end of
  /// input.
  platform::Result<bool> fill();

  int fd_;
  std::unique_ptr<char[]> scratch_;
  /// The bytes read but not yet taken: scratch_[begin_, end_).
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

/// Removes every carriage return and line feed from both ends.
std::string trimLineEnd(std::string line);

}  // namespace cli
