// Signals ignored or held back while a step runs, and the process kept out of core files.
#pragma once

#include <signal.h>

#include <optional>

namespace platform {

/// Ignores one signal while it lives, then gives the process back the
/// disposition it had (a handler, the default or ignoring). A signal raised
/// meanwhile is discarded, and a system call that would have raised it fails
/// with its errno instead (a file-size limit then gives EFBIG).
class IgnoredSignal {
 public:
  explicit IgnoredSignal(int signal);
  IgnoredSignal(const IgnoredSignal&) = delete;
  IgnoredSignal& operator=(const IgnoredSignal&) = delete;
  ~IgnoredSignal();

 private:
  int signal_;
  std::optional<struct sigaction> previous_;
};

/// Holds back every signal that can be held back while it lives (all but
/// SIGKILL, SIGSTOP, the signals of a faulting instruction and SIGXFSZ), then
/// gives the process back its earlier mask; a signal that arrived meanwhile is
/// delivered then. Used where a step must not be left half done by a signal
/// that the process would die of.
class HeldSignals {
 public:
  HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;
  ~HeldSignals();

  /// The mask in place before, for a wait that lets the signals in (ppoll).
  const sigset_t& previous() const { return previous_; }

 private:
  sigset_t previous_{};
  bool saved_ = false;
};

/// Keeps the process out of core files from now on, whatever the core limit
/// or the system's core pattern: it is made non-dumpable (which also makes its
/// /proc entries root's and refuses ptrace by the same user) and its core
/// limit is set to 0. Neither can fail for the process itself.
void forbidCoreDumps();

}  // namespace platform
