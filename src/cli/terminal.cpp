// Echo turned off on the terminal while the token is typed, and put back on any end.
#include "cli/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/fd.h"

namespace cli {

namespace {

// A signal handler can reach no object of ours, only statics: while an
// EchoOff is alive, the terminal, its settings with and without echo, and
// where the terminal stands are kept here.
struct termios savedSettings;
struct termios quietSettings;
volatile sig_atomic_t terminalFd = -1;
/// Whether echo is to be off: while an EchoOff is alive and no signal has
/// begun to end the process.
volatile sig_atomic_t quietWanted = 0;
/// Whether the terminal may hold the settings without echo, which must then
/// be undone before the process stops or ends.
volatile sig_atomic_t quietApplied = 0;

/// Blocked while a handler runs: the handled signals, and SIGTTOU, so that a
/// handler that changes the terminal while the process is in the background
/// is not stopped halfway.
sigset_t handlerMask() {
  sigset_t mask;
  sigemptyset(&mask);
  for (int signum : EchoOff::kHandledSignals) {
    sigaddset(&mask, signum);
  }
  sigaddset(&mask, SIGTTOU);
  return mask;
}

void setSignalMask(int how, int signum) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signum);
  sigprocmask(how, &one, nullptr);
}

// Everything the handlers below call is async-signal-safe.

bool inForeground(int fd) {
  // A terminal that is not the controlling one (-1) has no foreground, and
  // nothing keeps the process from changing its settings.
  const pid_t owner = tcgetpgrp(fd);
  return owner == -1 || owner == getpgrp();
}

void applyQuiet() {
  // In the background, the settings belong to whoever has the terminal now;
  // echo goes off with the SIGCONT that brings the process back.
  if (quietWanted == 0 || !inForeground(terminalFd)) {
    return;
  }
  quietApplied = 1;
  tcsetattr(terminalFd, TCSANOW, &quietSettings);
}

void undoQuiet() {
  if (quietApplied == 0) {
    return;
  }
  tcsetattr(terminalFd, TCSANOW, &savedSettings);
  // The next reader of the terminal is another program, usually the shell:
  // what was typed of the answer must not reach it. tcflush rather than
  // TCSAFLUSH, which would also wait for the output to drain and so could
  // hold the process while output is stopped (Ctrl-S). In the background,
  // the input belongs to the job in the foreground.
  if (inForeground(terminalFd)) {
    tcflush(terminalFd, TCIFLUSH);
  }
  quietApplied = 0;
}

void setDefaultAction(int signum, struct sigaction* previous) {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signum, &standard, previous);
}

void endProcess(int signum) {
  quietWanted = 0;
  undoQuiet();
  setDefaultAction(signum, nullptr);
  setSignalMask(SIG_UNBLOCK, signum);
  raise(signum);
}

void stopProcess(int signum) {
  const int savedErrno = errno;
  undoQuiet();
  struct sigaction ours {};
  setDefaultAction(signum, &ours);
  setSignalMask(SIG_UNBLOCK, signum);
  raise(signum);  // The process stops here until SIGCONT.
  setSignalMask(SIG_BLOCK, signum);
  sigaction(signum, &ours, nullptr);
  // In an orphaned process group the stop is discarded and no SIGCONT
  // follows, so echo goes off again here as well as on SIGCONT.
  applyQuiet();
  errno = savedErrno;
}

void goOn(int) {
  const int savedErrno = errno;
  applyQuiet();
  errno = savedErrno;
}

struct sigaction handlerFor(int signum) {
  struct sigaction handling {};
  handling.sa_handler = signum == SIGTSTP ? stopProcess : signum == SIGCONT ? goOn : endProcess;
  handling.sa_mask = handlerMask();
  return handling;
}

int setSettings(int fd, const struct termios& settings) {
  // TCSANOW, not TCSAFLUSH: answers typed or pasted ahead must stay queued.
  return platform::retryOnInterrupt([&] { return tcsetattr(fd, TCSANOW, &settings); });
}

}  // namespace

EchoOff::EchoOff(int fd) : fd_(fd) {
  struct termios current {};
  if (isatty(fd_) == 0 || tcgetattr(fd_, &current) != 0) {
    return;
  }
  savedSettings = current;
  quietSettings = current;
  quietSettings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  terminalFd = fd_;
  // Before the handlers and the change: a signal that comes meanwhile undoes
  // whatever part of the change has been made.
  quietWanted = 1;
  quietApplied = 1;

  for (std::size_t i = 0; i < kHandledSignals.size(); ++i) {
    sigaction(kHandledSignals[i], nullptr, &previous_[i]);
    // An ignored signal would not have ended or stopped the process; leave it ignored.
    if (previous_[i].sa_handler != SIG_IGN) {
      const struct sigaction handling = handlerFor(kHandledSignals[i]);
      replaced_[i] = sigaction(kHandledSignals[i], &handling, nullptr) == 0;
    }
  }

  // A process in the background stops here (SIGTTOU) until it is brought to
  // the foreground, and may be ended meanwhile.
  if (setSettings(fd_, quietSettings) != 0) {
    restoreHandlers();
    return;
  }
  active_ = true;
}

EchoOff::~EchoOff() {
  if (!active_) {
    return;
  }
  // In this order, a signal at any point finds the terminal restored or
  // restores it itself, and no SIGCONT turns echo off again.
  quietWanted = 0;
  setSettings(fd_, savedSettings);
  quietApplied = 0;
  restoreHandlers();
}

void EchoOff::restoreHandlers() {
  for (std::size_t i = 0; i < kHandledSignals.size(); ++i) {
    if (replaced_[i]) {
      sigaction(kHandledSignals[i], &previous_[i], nullptr);
      replaced_[i] = false;
    }
  }
  quietWanted = 0;
  quietApplied = 0;
  terminalFd = -1;
}

}  // namespace cli
