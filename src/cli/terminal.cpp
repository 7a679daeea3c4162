// The terminal hidden while the token is typed, and restored however the process ends.
#include "cli/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "platform/fd.h"

namespace cli {

namespace {

// A signal handler can reach no object of ours, only statics: while a
// HiddenInput is alive, the terminal, its settings with and without echo, and
// where the terminal stands are kept here.
struct termios savedSettings;
struct termios hiddenSettings;
volatile sig_atomic_t terminalFd = -1;
/// Whether the terminal is to be hidden: while a HiddenInput is alive and no
/// signal has begun to end the process.
volatile sig_atomic_t hiddenWanted = 0;
/// Whether the terminal may hold the hidden settings, which must then be
/// undone before the process stops or ends.
volatile sig_atomic_t hiddenApplied = 0;
/// Whether a stop threw away what was typed (in the terminal's queue and in
/// the reader's line) since the reader last asked.
volatile sig_atomic_t stoppedMeanwhile = 0;
/// Whether a SIGCONT came since the last stop began.
volatile sig_atomic_t continuedMeanwhile = 0;
/// Whether the process has stopped since the question was first asked: the
/// shell may change the terminal's settings after it gives it back.
volatile sig_atomic_t stoppedOnce = 0;

/// Signals whose default action ends the process, the realtime ones aside
/// (their numbers are known only at run time). SIGKILL cannot be caught.
constexpr int kFixedEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT,
                                       SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE,
                                       SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM,
                                       SIGPROF, SIGIO,   SIGPWR,    SIGSYS};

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

void applyHidden() {
  // In the background, the settings belong to whoever has the terminal now;
  // they are hidden again with the SIGCONT that brings the process back.
  if (hiddenWanted == 0 || hiddenApplied != 0 || !inForeground(terminalFd)) {
    return;
  }
  hiddenApplied = 1;
  tcsetattr(terminalFd, TCSANOW, &hiddenSettings);
  // What was typed while the terminal echoed it, before the question is shown
  // again, is no part of the answer.
  tcflush(terminalFd, TCIFLUSH);
}

void undoHidden() {
  if (hiddenApplied == 0) {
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
  hiddenApplied = 0;
}

void setDefaultAction(int signum, struct sigaction* previous) {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signum, &standard, previous);
}

void endProcess(int signum) {
  hiddenWanted = 0;
  undoHidden();
  setDefaultAction(signum, nullptr);
  setSignalMask(SIG_UNBLOCK, signum);
  raise(signum);
}

void stopProcess(int signum) {
  const int savedErrno = errno;
  continuedMeanwhile = 0;
  // The kernel sends SIGTTIN and SIGTTOU only to a process in the background;
  // one that is in the foreground by now (fg came first) reads on instead.
  const bool forRead = signum != SIGTSTP;
  if (forRead && inForeground(terminalFd)) {
    errno = savedErrno;
    return;
  }
  // What the reader holds of the line goes with what the terminal's queue
  // holds: the user sees a stop as the end of what was typed.
  stoppedMeanwhile = 1;
  stoppedOnce = 1;
  undoHidden();
  struct sigaction ours {};
  setDefaultAction(signum, &ours);
  setSignalMask(SIG_UNBLOCK, signum);
  // A shell that reads whole lines wakes with the reader at "fg": its SIGCONT
  // may come while this handler runs, and the stop raised below would then
  // discard it and stop the process until the next fg.
  if (!forRead || continuedMeanwhile == 0) {
    raise(signum);  // The process stops here until SIGCONT.
  }
  setSignalMask(SIG_BLOCK, signum);
  sigaction(signum, &ours, nullptr);
  // In an orphaned process group the stop is discarded and no SIGCONT
  // follows, so the terminal is hidden again here as well as on SIGCONT.
  applyHidden();
  errno = savedErrno;
}

void goOn(int) {
  const int savedErrno = errno;
  continuedMeanwhile = 1;
  applyHidden();
  errno = savedErrno;
}

struct sigaction handlerFor(int signum) {
  struct sigaction handling {};
  const bool stops = signum == SIGTSTP || signum == SIGTTIN || signum == SIGTTOU;
  handling.sa_handler = stops ? stopProcess : signum == SIGCONT ? goOn : endProcess;
  // Every other signal waits while a handler runs, SIGTTOU among them, so
  // that a handler that changes the terminal while the process is in the
  // background is not stopped halfway; SIGCONT may come into a stop, which
  // then does not stop. No SA_RESTART: a read interrupted by a stop returns,
  // so that the reader learns of it.
  sigfillset(&handling.sa_mask);
  if (stops) {
    sigdelset(&handling.sa_mask, SIGCONT);
  }
  return handling;
}

int setSettings(int fd, int when, const struct termios& settings) {
  return platform::retryOnInterrupt([&] { return tcsetattr(fd, when, &settings); });
}

int keyOf(cc_t key) {
  return key == _POSIX_VDISABLE ? -1 : key;
}

/// The editing the kernel did with `settings`, for the program to do.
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

/// Called by the reader with every signal held back, so that no stop comes
/// between the answer and the wait that follows it.
bool takeStop() {
  // A shell that gives the terminal back may set its own settings for the job
  // afterwards (zsh does, after bg and fg): echo would be on again. That is
  // taken as a stop, so that the settings are hidden again and what was typed
  // meanwhile is dropped.
  struct termios now {};
  if (hiddenApplied != 0 && tcgetattr(terminalFd, &now) == 0 &&
      (now.c_lflag & (ECHO | ICANON)) != 0) {
    hiddenApplied = 0;
    stoppedMeanwhile = 1;
  }
  if (stoppedMeanwhile == 0) {
    return false;
  }
  // A shell brings a job that it saw running back to the foreground without
  // SIGCONT (bash and zsh do after bg).
  applyHidden();
  // Until the terminal is hidden again in the foreground, asking again would
  // speak to a user who is elsewhere; the question waits for the SIGCONT.
  if (hiddenApplied == 0) {
    return false;
  }
  stoppedMeanwhile = 0;
  return true;
}

bool awaitingForeground() {
  return stoppedOnce != 0;
}

}  // namespace

std::vector<int> HiddenInput::endingSignals() {
  std::vector<int> signals(std::begin(kFixedEndingSignals), std::end(kFixedEndingSignals));
  for (int signum = SIGRTMIN; signum <= SIGRTMAX; ++signum) {
    signals.push_back(signum);
  }
  return signals;
}

std::vector<int> HiddenInput::handledSignals() {
  std::vector<int> signals = endingSignals();
  for (int signum : {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT}) {
    signals.push_back(signum);
  }
  return signals;
}

// With echo and the kernel's line editing (canonical mode) off, nothing typed
// waits in the terminal's queue, where it would outlive the process; the
// signal keys (Ctrl-C, Ctrl-Z, ...) keep working. What was typed before is
// discarded (TCSAFLUSH): it was echoed, so it is no hidden answer.
//
// Signals meanwhile:
// - One of endingSignals() restores the settings and discards the pending
//   input, so that nothing of a half-typed answer reaches the next reader of
//   the terminal; the signal then ends the process as it would have.
// - SIGTSTP, SIGTTIN and SIGTTOU do the same, then stop the process; once it
//   goes on in the foreground (SIGCONT), the settings are those without echo
//   again, and typing() reports that what was typed before the stop is gone.
//   A read in the background stops the process with SIGTTIN.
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
  stoppedOnce = 0;
  // Before the handlers and the change: a signal that comes meanwhile undoes
  // whatever part of the change has been made.
  hiddenWanted = 1;
  hiddenApplied = 1;

  for (int signum : handledSignals()) {
    sigaction(signum, nullptr, &previous_[signum]);
    // An ignored signal would not have ended or stopped the process; leave it ignored.
    if (previous_[signum].sa_handler != SIG_IGN) {
      const struct sigaction handling = handlerFor(signum);
      replaced_[signum] = sigaction(signum, &handling, nullptr) == 0;
    }
  }

  // A process in the background stops here (SIGTTOU) until it is brought to
  // the foreground, and may be ended meanwhile.
  if (setSettings(fd_, TCSAFLUSH, hiddenSettings) != 0) {
    restoreHandlers();
    return;
  }
  active_ = true;
}

HiddenInput::~HiddenInput() {
  if (!active_) {
    return;
  }
  // In this order, a signal at any point finds the terminal restored or
  // restores it itself, and no SIGCONT hides it again.
  hiddenWanted = 0;
  // TCSANOW: answers typed ahead of the questions after this one stay queued.
  setSettings(fd_, TCSANOW, savedSettings);
  hiddenApplied = 0;
  restoreHandlers();
}

Typing HiddenInput::typing(std::function<void()> askAgain) const {
  return Typing{keys_, takeStop, std::move(askAgain), awaitingForeground};
}

void HiddenInput::restoreHandlers() {
  for (std::size_t signum = 0; signum < replaced_.size(); ++signum) {
    if (replaced_[signum]) {
      sigaction(static_cast<int>(signum), &previous_[signum], nullptr);
      replaced_[signum] = false;
    }
  }
  hiddenWanted = 0;
  hiddenApplied = 0;
  stoppedMeanwhile = 0;
  terminalFd = -1;
}

}  // namespace cli
