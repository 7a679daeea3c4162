// The terminal hidden while the token is typed, and restored however the process ends.
#pragma once

#include <signal.h>
#include <termios.h>

#include <array>
#include <vector>

#include "cli/line_reader.h"

namespace cli {

/// The editing that the kernel's canonical mode does under `settings`, for the
/// program to do on bytes handed over as typed; no keys without ICANON.
LineEditing editingOf(const struct termios& settings);

/// While alive, a terminal at `fd` echoes nothing and hands every byte over as
/// it is typed, for the program to edit with the keys of typing(); nothing
/// happens when `fd` is no terminal. The settings are restored on destruction,
/// and, with what was typed discarded, on a signal of endingSignals() or a stop
/// (SIGTSTP, SIGTTIN, SIGTTOU), if the process is in the terminal's foreground
/// group; on SIGCONT (after any stop) it hides the terminal again, stopped
/// (SIGTTOU) until it is in the foreground, drops what was typed, and typing()
/// reports the loss. What was typed before it came alive stays to be read.
/// Only one may be alive.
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
  /// replaced them.
  std::array<struct sigaction, NSIG> previous_{};
  std::array<bool, NSIG> replaced_{};
};

}  // namespace cli
