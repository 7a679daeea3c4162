#pragma once

#include <signal.h>

#include <array>

namespace cli {

/// While alive, turns off echo on a terminal at `fd` (nothing happens when
/// `fd` is no terminal); line editing (canonical mode) stays on. The saved
/// settings are restored on destruction and when SIGINT, SIGTERM, SIGHUP or
/// SIGQUIT arrives meanwhile; the signal then ends the process as it would
/// have. The previous handlers of those signals are put back on destruction.
/// Only one EchoOff may be alive at a time.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff();

  /// Whether echo was turned off (the fd is a terminal).
  bool active() const { return active_; }

  /// The signals whose arrival restores the terminal before they end the process.
  static constexpr std::array<int, 4> kRestoringSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

 private:
  void restoreHandlers();

  int fd_;
  bool active_ = false;
  /// The handlers in place before, per signal of kRestoringSignals, and
  /// whether ours replaced them (an ignored signal is left ignored).
  std::array<struct sigaction, kRestoringSignals.size()> previous_{};
  std::array<bool, kRestoringSignals.size()> replaced_{};
};

}  // namespace cli
