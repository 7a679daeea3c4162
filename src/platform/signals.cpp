// Signals ignored or held back while a step runs, and the process kept out of core files.
#include "platform/signals.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace platform {

namespace {

/// Signals that are never held back: a faulting instruction must end the
/// process at once (held back, the kernel ends it without its handler), and
/// SIGXFSZ is ignored where it matters, so that a write fails with EFBIG.
constexpr int kNeverHeld[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGXFSZ};

/// Ignores the signal; returns the disposition it had, or nullopt when it
/// could not be changed.
std::optional<struct sigaction> ignoreSignal(int signal) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction previous {};
  if (::sigaction(signal, &ignore, &previous) != 0) {
    return std::nullopt;
  }
  return previous;
}

}  // namespace

IgnoredSignal::IgnoredSignal(int signal) : signal_(signal), previous_(ignoreSignal(signal)) {}

IgnoredSignal::~IgnoredSignal() {
  if (previous_) {
    ::sigaction(signal_, &*previous_, nullptr);
  }
}

HeldSignals::HeldSignals() {
  sigset_t all;
  sigfillset(&all);
  for (const int signal : kNeverHeld) {
    sigdelset(&all, signal);
  }
  saved_ = ::pthread_sigmask(SIG_BLOCK, &all, &previous_) == 0;
}

HeldSignals::~HeldSignals() {
  if (saved_) {
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
}

void forbidCoreDumps() {
  // Non-dumpable, the kernel writes no core at all, not even through a core
  // pattern that pipes to a program, which a core limit of 0 does not stop.
  // The limit stays 0 where the flag does not: the kernel sets the flag back
  // to the system's default when the process changes its credentials.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const struct rlimit none {};
  ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace platform
