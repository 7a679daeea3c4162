#include "cli/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cstddef>

#include "platform/fd.h"

namespace cli {

namespace {

// A signal handler can reach no object of ours, only statics: the settings
// to put back and the terminal they belong to are kept here while an EchoOff
// is alive, so a signal that ends the process does not leave echo off.
struct termios savedSettings;
volatile sig_atomic_t savedFd = -1;

void restoreAndReraise(int signum) {
  if (savedFd >= 0) {
    // tcsetattr and sigaction are async-signal-safe.
    tcsetattr(savedFd, TCSANOW, &savedSettings);
  }
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signum, &standard, nullptr);
  // Blocked until the handler returns, then delivered with the default action.
  raise(signum);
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
  savedFd = fd_;

  struct sigaction restoring {};
  restoring.sa_handler = restoreAndReraise;
  sigemptyset(&restoring.sa_mask);
  for (int signum : kRestoringSignals) {
    sigaddset(&restoring.sa_mask, signum);
  }
  for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
    sigaction(kRestoringSignals[i], nullptr, &previous_[i]);
    // An ignored signal would not have ended the process; leave it ignored.
    if (previous_[i].sa_handler != SIG_IGN) {
      replaced_[i] = sigaction(kRestoringSignals[i], &restoring, nullptr) == 0;
    }
  }

  struct termios quiet = current;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (setSettings(fd_, quiet) != 0) {
    restoreHandlers();
    return;
  }
  active_ = true;
}

EchoOff::~EchoOff() {
  if (!active_) {
    return;
  }
  setSettings(fd_, savedSettings);
  restoreHandlers();
}

void EchoOff::restoreHandlers() {
  for (std::size_t i = 0; i < kRestoringSignals.size(); ++i) {
    if (replaced_[i]) {
      sigaction(kRestoringSignals[i], &previous_[i], nullptr);
      replaced_[i] = false;
    }
  }
  savedFd = -1;
}

}  // namespace cli
