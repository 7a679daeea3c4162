// Echo turned off on the terminal while the token is typed, and put back on any end.
#pragma once

#include <signal.h>

#include <array>

namespace cli {

/// While alive, turns off echo on a terminal at `fd` (nothing happens when
/// `fd` is no terminal); line editing (canonical mode) stays on. The saved
/// settings are restored on destruction, where input typed ahead stays
/// queued for the next read.
///
/// Signals meanwhile:
/// - One of kEndingSignals restores the settings and discards the pending
///   input, so that nothing of a half-typed answer reaches the next reader of
///   the terminal; the signal then ends the process as it would have.
/// - SIGTSTP does the same, then stops the process; once it goes on (SIGCONT),
///   echo is off again while the process is in the foreground. A process that
///   is in the background then has echo turned off by the SIGCONT that brings
///   it back to the foreground.
/// A signal that was ignored is left ignored. The previous handlers are put
/// back on destruction. Only one EchoOff may be alive at a time.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff();

  /// Whether echo was turned off (the fd is a terminal).
  bool active() const { return active_; }

  /// The signals whose arrival restores the terminal before they end the process.
  static constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

  /// Every signal handled while an EchoOff is alive.
  static constexpr std::array<int, 6> kHandledSignals = {SIGINT,  SIGTERM, SIGHUP,
                                                         SIGQUIT, SIGTSTP, SIGCONT};

 private:
  void restoreHandlers();

  int fd_;
  bool active_ = false;
  /// The handlers in place before, per signal of kHandledSignals, and
  /// whether ours replaced them (an ignored signal is left ignored).
  std::array<struct sigaction, kHandledSignals.size()> previous_{};
  std::array<bool, kHandledSignals.size()> replaced_{};
};

}  // namespace cli
