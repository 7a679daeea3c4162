// The line reader: lines of standard input, and lines typed on a terminal edited as it would.
#pragma once

#include <signal.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "cli/line_editor.h"
#include "platform/result.h"

namespace cli {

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

/// Reads lines from a file descriptor through a buffer of its own, so
/// that each call continues exactly where the last one stopped. Standard
/// input left non-blocking by the caller is waited on as if it blocked.
class LineReader {
 public:
  explicit LineReader(int fd);

  /// The next line up to and including its line feed; std::nullopt when
  /// input ends before a line feed (the bytes of an unfinished last line are
  /// dropped). Error: "read /dev/fd/N: cause". A long line may take twice its
  /// size in memory while it grows. Throws std::bad_alloc when a line does not
  /// fit into memory.
  platform::Result<std::optional<std::string>> next();

  /// Like next(), for a terminal that hands over every byte as it is typed:
  /// edits the bytes with `typing.keys` as the terminal's own line editing
  /// would (LineEditor), and starts the line anew when `typing.stopped` says
  /// so. Bytes read after the line are edited the same way and kept for the
  /// next calls. Signals arrive only while it waits for input or reads it.
  platform::Result<std::optional<std::string>> nextTyped(const Typing& typing);

 private:
  /// Drops what has been read but not taken yet.
  void discardBuffered();

  /// Waits for input and reads what is there into the empty buffer; false at
  /// the end of input. With `letIn`, that signal mask is in place meanwhile,
  /// and a signal handled then returns true with nothing read.
  platform::Result<bool> fill(const sigset_t* letIn);

  int fd_;
  /// The bytes read but not yet taken: buffer_ from begin_ on.
  std::string buffer_;
  std::size_t begin_ = 0;
  /// Whether the input ended (an end-of-input key) after what buffer_ holds.
  bool ended_ = false;
};

/// Removes every carriage return and line feed from both ends.
std::string trimLineEnd(std::string line);

}  // namespace cli
