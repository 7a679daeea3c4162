// The terminal hidden while the token is typed, and restored however the process ends.
#pragma once

#include <signal.h>

#include <array>
#include <vector>

#include "cli/line_reader.h"

namespace cli {

/// While alive, a terminal at `fd` shows nothing of what is typed and hands
/// every byte to the program as it comes: echo and the kernel's line editing
/// (canonical mode) are off, so nothing typed waits in the terminal's queue;
/// the program does the editing itself with the keys of typing(). The signal
/// keys (Ctrl-C, Ctrl-Z, ...) keep working. Nothing happens when `fd` is no
/// terminal. The saved settings are restored on destruction, where input
/// typed ahead stays queued for the next read.
///
/// Signals meanwhile:
/// - One of endingSignals() restores the settings and discards the pending
///   input, so that nothing of a half-typed answer reaches the next reader of
///   the terminal; the signal then ends the process as it would have.
/// - SIGTSTP does the same, then stops the process; once it goes on in the
///   foreground (SIGCONT), the settings are those without echo again, and
///   typing() reports that what was typed before the stop is gone.
/// A signal that was ignored is left ignored. The previous handlers are put
/// back on destruction. Only one HiddenInput may be alive at a time.
class HiddenInput {
 public:
  explicit HiddenInput(int fd);
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;
  ~HiddenInput();

  /// Whether the settings without echo are in place (the fd is a terminal).
  bool active() const { return active_; }

  /// How LineReader::nextTyped reads from this terminal: its editing keys,
  /// and whether a stop threw away what was typed; `askAgain` runs then.
  Typing typing(std::function<void()> askAgain) const;

  /// The signals whose arrival restores the terminal before they end the
  /// process: every signal whose default action ends it (but SIGKILL).
  static std::vector<int> endingSignals();

  /// Every signal handled while a HiddenInput is alive.
  static std::vector<int> handledSignals();

 private:
  void restoreHandlers();

  int fd_;
  bool active_ = false;
  LineEditing keys_;
  /// The handlers in place before, by signal number, and whether ours
  /// replaced them (an ignored signal is left ignored).
  std::array<struct sigaction, NSIG> previous_{};
  std::array<bool, NSIG> replaced_{};
};

}  // namespace cli
