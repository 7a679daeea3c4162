// The terminal hidden while the token is typed, and restored however the process ends.
#include "cli/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "platform/fd.h"
#include "platform/signals.h"

namespace cli {

namespace {

// A signal handler can reach no object of ours, only statics: while a
// HiddenInput is alive, the terminal and its settings with and without echo.
struct termios savedSettings;
struct termios hiddenSettings;
volatile sig_atomic_t terminalFd = -1;
/// Whether the hidden settings are in place, which must then be undone
/// before the process stops or ends.
volatile sig_atomic_t hiddenApplied = 0;
volatile sig_atomic_t stoppedMeanwhile = 0;

/// Signals whose default action ends the process, the realtime ones aside
/// (their numbers are known only at run time). SIGKILL cannot be caught.
constexpr int kFixedEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                                       SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                                       SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                                       SIGPROF, SIGIO,   SIGPWR,    SIGSYS};

// Everything below up to HiddenInput is async-signal-safe: the handlers call it.

/// Runs `step` with `signum` at its default action and let in, then puts its
/// handling and the mask back. SIGCONT is let in too, so that a stop meanwhile
/// ends in its handler and not in a later wait, where it would count as a
/// second stop.
template <typename Step>
void withDefaultAction(int signum, Step step) {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  struct sigaction ours {};
  sigaction(signum, &standard, &ours);
  sigset_t letIn;
  sigset_t before;
  sigemptyset(&letIn);
  sigaddset(&letIn, signum);
  sigaddset(&letIn, SIGCONT);
  sigprocmask(SIG_UNBLOCK, &letIn, &before);
  step();
  sigprocmask(SIG_SETMASK, &before, nullptr);
  sigaction(signum, &ours, nullptr);
}

/// Whether the process is in the terminal's foreground group, the only one
/// that may change the terminal: held back or handled, SIGTTOU would let a
/// process in the background change the shell's settings and drop its input.
/// A terminal that is not the process's controlling one has no foreground.
bool inForeground() {
  const pid_t group = tcgetpgrp(terminalFd);
  return group == getpgrp() || (group == -1 && errno == ENOTTY);
}

/// Puts the settings without echo in place; with `drop`, also drops what was
/// typed while the terminal echoed it. In the background the kernel stops the
/// process (SIGTTOU) until it is in the foreground, so the shell's settings
/// are never touched from there. Called with every other signal held back.
void hide(bool drop) {
  withDefaultAction(SIGTTOU, [drop] {
    if (tcsetattr(terminalFd, TCSANOW, &hiddenSettings) == 0) {
      hiddenApplied = 1;
      if (drop) {
        tcflush(terminalFd, TCIFLUSH);
      }
    }
  });
}

/// Gives the next reader of the terminal, usually the shell, its settings
/// and nothing of what was typed; in the foreground only, since in the
/// background the shell has the terminal with its own settings and input.
/// tcflush rather than TCSAFLUSH, which would wait for the output to drain
/// and so could hold the process while output is stopped (Ctrl-S).
void restore() {
  if (hiddenApplied == 0 || !inForeground()) {
    return;
  }
  withDefaultAction(SIGTTOU, [] {
    tcsetattr(terminalFd, TCSANOW, &savedSettings);
    tcflush(terminalFd, TCIFLUSH);
  });
  hiddenApplied = 0;
}

void endProcess(int signum) {
  restore();
  withDefaultAction(signum, [signum] { raise(signum); });
}

void stopProcess(int signum) {
  const int savedErrno = errno;
  stoppedMeanwhile = 1;
  restore();
  // The process stops here until SIGCONT, whose handler hides the terminal
  // again. In an orphaned process group the kernel does not stop it, and no
  // SIGCONT comes.
  withDefaultAction(signum, [signum] { raise(signum); });
  if (hiddenApplied == 0) {
    hide(true);
  }
  errno = savedErrno;
}

/// After any stop, SIGSTOP included, which no handler sees: the shell may
/// have put its own settings back, and what was typed since went with echo.
/// What the reader holds of the line goes with what the terminal's queue
/// holds: the user sees a stop as the end of what was typed.
void continueProcess(int) {
  const int savedErrno = errno;
  stoppedMeanwhile = 1;
  hide(true);
  errno = savedErrno;
}

/// Whether a stop threw away what was typed since the reader last asked.
bool takeStop() {
  if (stoppedMeanwhile == 0) {
    return false;
  }
  stoppedMeanwhile = 0;
  if (hiddenApplied == 0) {
    hide(true);  // It failed in the handler: the question is asked only hidden.
  }
  return true;
}

int keyOf(cc_t key) {
  return key == _POSIX_VDISABLE ? -1 : key;
}

}  // namespace

LineEditing editingOf(const struct termios& settings) {
  LineEditing keys;
  if ((settings.c_lflag & ICANON) == 0) {
    return keys;  // The terminal edited nothing before either.
  }
  const tcflag_t local = settings.c_lflag;
  const bool echo = (local & ECHO) != 0;
  keys.erase = keyOf(settings.c_cc[VERASE]);
  keys.kill = keyOf(settings.c_cc[VKILL]);
  keys.endOfInput = keyOf(settings.c_cc[VEOF]);
  keys.endOfLine = keyOf(settings.c_cc[VEOL]);
  if ((local & IEXTEN) != 0) {
    keys.wordErase = keyOf(settings.c_cc[VWERASE]);
    keys.literalNext = keyOf(settings.c_cc[VLNEXT]);
    keys.endOfLine2 = keyOf(settings.c_cc[VEOL2]);
    keys.reprint = echo ? keyOf(settings.c_cc[VREPRINT]) : -1;
  }
  keys.utf8 = (settings.c_iflag & IUTF8) != 0;
  const tcflag_t killEcho = ECHO | ECHOK | ECHOKE | ECHOE;
  keys.killByCharacter = (local & killEcho) == killEcho;
  return keys;
}

std::vector<int> HiddenInput::endingSignals() {
  std::vector<int> signals(std::begin(kFixedEndingSignals), std::end(kFixedEndingSignals));
  for (int signum = SIGRTMIN; signum <= SIGRTMAX; ++signum) {
    signals.push_back(signum);
  }
  return signals;
}

std::vector<int> HiddenInput::handledSignals() {
  std::vector<int> signals = endingSignals();
  signals.insert(signals.end(), {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT});
  return signals;
}

// With echo and the kernel's line editing (canonical mode) off, nothing typed
// waits in the terminal's queue, where it would outlive the process; the
// signal keys (Ctrl-C, Ctrl-Z, ...) keep working. Lines typed ahead of the
// question stay: each answers its question, as from a pipe.
//
// As in readpassphrase, a signal of endingSignals() restores the settings and
// discards the pending input, then ends the process as it would have; a stop
// does the same; all of it in the foreground only. Beyond readpassphrase,
// SIGCONT hides the terminal again (stopped by the kernel until it is in the
// foreground) and typing() reports that what was typed is gone: the stop may
// have been a SIGSTOP, which no handler sees, and after which the shell put
// its own settings back.
// A signal that was ignored is left ignored. The previous handlers are put
// back on destruction. The handlers reach only statics, hence one at a time.
HiddenInput::HiddenInput(int fd) : fd_(fd) {
  struct termios current {};
  if (isatty(fd_) == 0 || tcgetattr(fd_, &current) != 0) {
    return;
  }
  savedSettings = current;
  hiddenSettings = current;
  // The signal keys stay (ISIG), and so does the input's mapping of Enter
  // (ICRNL and the like): a line ends where it ended before.
  hiddenSettings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN);
  hiddenSettings.c_cc[VMIN] = 1;
  hiddenSettings.c_cc[VTIME] = 0;
  keys_ = editingOf(current);
  terminalFd = fd_;
  stoppedMeanwhile = 0;

  for (int signum : handledSignals()) {
    sigaction(signum, nullptr, &previous_[signum]);
    // An ignored signal would not have ended or stopped the process; leave it
    // ignored. SIGCONT goes on from a stop even when ignored.
    if (previous_[signum].sa_handler != SIG_IGN || signum == SIGCONT) {
      struct sigaction handling {};
      const bool stops = signum == SIGTSTP || signum == SIGTTIN || signum == SIGTTOU;
      handling.sa_handler = signum == SIGCONT ? continueProcess : stops ? stopProcess : endProcess;
      // Every other signal waits while a handler runs. No SA_RESTART: a wait
      // interrupted by a stop returns, so that the reader learns of it.
      sigfillset(&handling.sa_mask);
      replaced_[signum] = sigaction(signum, &handling, nullptr) == 0;
    }
  }
  {
    const platform::HeldSignals held;
    hide(false);  // Lines typed ahead stay for this question and the next ones.
  }
  active_ = hiddenApplied != 0;
  if (!active_) {
    restoreHandlers();
  }
}

HiddenInput::~HiddenInput() {
  if (!active_) {
    return;
  }
  // No signal between the settings and the handlers: one that comes meanwhile
  // meets the previous handlers.
  const platform::HeldSignals held;
  // TCSANOW: answers typed ahead of the questions after this one stay queued.
  // In the background the kernel stops the process until it is back in front.
  withDefaultAction(SIGTTOU, [this] {
    platform::retryOnInterrupt([this] { return tcsetattr(fd_, TCSANOW, &savedSettings); });
  });
  restoreHandlers();
}

Typing HiddenInput::typing(std::function<void()> askAgain) const {
  return Typing{keys_, takeStop, std::move(askAgain)};
}

void HiddenInput::restoreHandlers() {
  for (std::size_t signum = 0; signum < replaced_.size(); ++signum) {
    if (replaced_[signum]) {
      sigaction(static_cast<int>(signum), &previous_[signum], nullptr);
      replaced_[signum] = false;
    }
  }
  hiddenApplied = 0;
  stoppedMeanwhile = 0;
  terminalFd = -1;
}

}  // namespace cli
