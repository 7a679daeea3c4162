#include "cli/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/fd.h"

namespace cli {
namespace {

using platform::Fd;

/// Both ends of a fresh pseudo-terminal; `slave` is the terminal the program sees.
struct PseudoTerminal {
  Fd master;
  Fd slave;
};

PseudoTerminal openPseudoTerminal() {
  PseudoTerminal pty;
  pty.master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.master.valid() || ::grantpt(pty.master.get()) != 0 ||
      ::unlockpt(pty.master.get()) != 0) {
    ADD_FAILURE() << "cannot open a pseudo-terminal";
    return pty;
  }
  pty.slave = Fd(::open(::ptsname(pty.master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_TRUE(pty.slave.valid());
  return pty;
}

tcflag_t localFlags(int fd) {
  struct termios settings {};
  EXPECT_EQ(0, ::tcgetattr(fd, &settings));
  return settings.c_lflag;
}

TEST(EchoOff, TurnsOffEchoButNotLineEditingAndRestoresTheSettings) {
  PseudoTerminal pty = openPseudoTerminal();
  ASSERT_TRUE(pty.slave.valid());
  const tcflag_t before = localFlags(pty.slave.get());
  ASSERT_TRUE(before & ECHO);
  {
    EchoOff echoOff(pty.slave.get());
    EXPECT_TRUE(echoOff.active());
    const tcflag_t during = localFlags(pty.slave.get());
    EXPECT_FALSE(during & ECHO);
    EXPECT_TRUE(during & ICANON);
    EXPECT_EQ(before & ~static_cast<tcflag_t>(ECHO), during);
  }
  EXPECT_EQ(before, localFlags(pty.slave.get()));
}

TEST(EchoOff, DoesNothingOnAPipe) {
  int ends[2];
  ASSERT_EQ(0, ::pipe(ends));
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  struct sigaction before {};
  ASSERT_EQ(0, ::sigaction(SIGINT, nullptr, &before));
  EchoOff echoOff(readEnd.get());
  EXPECT_FALSE(echoOff.active());
  struct sigaction during {};
  ASSERT_EQ(0, ::sigaction(SIGINT, nullptr, &during));
  EXPECT_EQ(before.sa_handler, during.sa_handler);
}

void recordSignal(int) {}

TEST(EchoOff, PutsThePreviousHandlersBackAndLeavesIgnoredSignalsIgnored) {
  PseudoTerminal pty = openPseudoTerminal();
  ASSERT_TRUE(pty.slave.valid());
  struct sigaction own {};
  own.sa_handler = recordSignal;
  sigemptyset(&own.sa_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction oldTerm {
  }, oldHup{};
  ASSERT_EQ(0, ::sigaction(SIGTERM, &own, &oldTerm));
  ASSERT_EQ(0, ::sigaction(SIGHUP, &ignore, &oldHup));
  {
    EchoOff echoOff(pty.slave.get());
    ASSERT_TRUE(echoOff.active());
    struct sigaction during {};
    ::sigaction(SIGTERM, nullptr, &during);
    EXPECT_NE(recordSignal, during.sa_handler);
    ::sigaction(SIGHUP, nullptr, &during);
    EXPECT_EQ(SIG_IGN, during.sa_handler);
  }
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(recordSignal, after.sa_handler);
  ::sigaction(SIGHUP, nullptr, &after);
  EXPECT_EQ(SIG_IGN, after.sa_handler);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
}

TEST(EchoOff, RestoresTheTerminalWhenASignalEndsTheProcess) {
  for (int signum : EchoOff::kRestoringSignals) {
    SCOPED_TRACE(strsignal(signum));
    PseudoTerminal pty = openPseudoTerminal();
    ASSERT_TRUE(pty.slave.valid());
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      // No core file from SIGQUIT.
      const struct rlimit noCore {};
      ::setrlimit(RLIMIT_CORE, &noCore);
      EchoOff echoOff(pty.slave.get());
      if (!echoOff.active() || (localFlags(pty.slave.get()) & ECHO)) {
        ::_exit(10);
      }
      ::raise(signum);
      ::_exit(11);  // The signal must have ended the process.
    }
    int status = 0;
    ASSERT_EQ(child, platform::retryOnInterrupt([&] { return ::waitpid(child, &status, 0); }));
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(signum, WTERMSIG(status));
    EXPECT_TRUE(localFlags(pty.slave.get()) & ECHO);
  }
}

}  // namespace
}  // namespace cli
