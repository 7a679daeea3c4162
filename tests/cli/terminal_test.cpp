// Tests of turning echo off on a pseudo-terminal, signals included.
#include "cli/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstddef>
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

/// What the next program to read the terminal gets of the input: a shell reads
/// without line editing, and so gets an unfinished line too.
std::string pendingInput(int fd) {
  struct termios settings {};
  EXPECT_EQ(0, ::tcgetattr(fd, &settings));
  struct termios raw = settings;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  EXPECT_EQ(0, ::tcsetattr(fd, TCSANOW, &raw));
  std::string pending(4096, '\0');
  const ssize_t got = ::read(fd, pending.data(), pending.size());
  EXPECT_EQ(0, ::tcsetattr(fd, TCSANOW, &settings));
  pending.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return pending;
}

int waitFor(pid_t child, int options) {
  int status = 0;
  EXPECT_EQ(child, platform::retryOnInterrupt([&] { return ::waitpid(child, &status, options); }));
  return status;
}

void recordSignal(int) {}

TEST(EchoOff, PutsThePreviousHandlersBackAndLeavesIgnoredSignalsIgnored) {
  struct Case {
    const char* name;
    void (*handler)(int);
    void (*during)(int);  // nullptr: ours, whatever it is
  };
  const Case cases[] = {
      {"a handler of the program's own", recordSignal, nullptr},
      {"the default action", SIG_DFL, nullptr},
      {"ignored", SIG_IGN, SIG_IGN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PseudoTerminal pty = openPseudoTerminal();
    ASSERT_TRUE(pty.slave.valid());
    struct sigaction set {};
    set.sa_handler = c.handler;
    sigemptyset(&set.sa_mask);
    std::array<struct sigaction, EchoOff::kHandledSignals.size()> old{};
    for (std::size_t i = 0; i < old.size(); ++i) {
      ASSERT_EQ(0, ::sigaction(EchoOff::kHandledSignals[i], &set, &old[i]));
    }
    {
      EchoOff echoOff(pty.slave.get());
      ASSERT_TRUE(echoOff.active());
      for (int signum : EchoOff::kHandledSignals) {
        SCOPED_TRACE(strsignal(signum));
        struct sigaction during {};
        ::sigaction(signum, nullptr, &during);
        if (c.during == nullptr) {
          EXPECT_NE(c.handler, during.sa_handler);
          EXPECT_NE(SIG_IGN, during.sa_handler);
        } else {
          EXPECT_EQ(c.during, during.sa_handler);
        }
      }
    }
    for (std::size_t i = 0; i < old.size(); ++i) {
      SCOPED_TRACE(strsignal(EchoOff::kHandledSignals[i]));
      struct sigaction after {};
      ::sigaction(EchoOff::kHandledSignals[i], &old[i], &after);
      EXPECT_EQ(c.handler, after.sa_handler);
    }
  }
}

TEST(EchoOff, RestoresTheTerminalAndDiscardsTheTypedPartWhenASignalEndsTheProcess) {
  for (int signum : EchoOff::kEndingSignals) {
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
      if (!platform::writeAll(pty.master.get(), "half-typed", "the terminal")) {
        ::_exit(12);
      }
      ::raise(signum);
      ::_exit(11);  // The signal must have ended the process.
    }
    const int status = waitFor(child, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(signum, WTERMSIG(status));
    EXPECT_TRUE(localFlags(pty.slave.get()) & ECHO);
    EXPECT_EQ("", pendingInput(pty.slave.get()));
  }
}

/// In a child: raises SIGTSTP while an EchoOff is alive; returns 0 when echo
/// is off again afterwards and the handler is in place for a second stop.
int stopWhileEchoIsOff(const PseudoTerminal& pty, bool newSession) {
  if ((newSession ? ::setsid() : ::setpgid(0, 0)) == -1) {
    return 9;
  }
  EchoOff echoOff(pty.slave.get());
  if (!echoOff.active()) {
    return 10;
  }
  if (!platform::writeAll(pty.master.get(), "half-typed", "the terminal")) {
    return 13;
  }
  ::raise(SIGTSTP);
  if (localFlags(pty.slave.get()) & ECHO) {
    return 11;
  }
  struct sigaction now {};
  ::sigaction(SIGTSTP, nullptr, &now);
  return now.sa_handler == SIG_DFL ? 12 : 0;
}

TEST(EchoOff, StopsWithEchoOnAndTurnsEchoOffAgainWhenContinued) {
  struct Case {
    const char* name;
    bool newSession;  // leading a session of its own, its process group is orphaned
    bool stops;
  };
  // The kernel does not stop an orphaned process group on SIGTSTP; echo must
  // be off again all the same.
  const Case cases[] = {
      {"in a process group of its own", false, true},
      {"in an orphaned process group", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PseudoTerminal pty = openPseudoTerminal();
    ASSERT_TRUE(pty.slave.valid());
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      ::_exit(stopWhileEchoIsOff(pty, c.newSession));
    }
    int status = waitFor(child, WUNTRACED);
    if (c.stops) {
      ASSERT_TRUE(WIFSTOPPED(status)) << "wait status " << status;
      EXPECT_EQ(SIGTSTP, WSTOPSIG(status));
      EXPECT_TRUE(localFlags(pty.slave.get()) & ECHO);
      EXPECT_EQ("", pendingInput(pty.slave.get()));
      ASSERT_EQ(0, ::kill(child, SIGCONT));
      status = waitFor(child, 0);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_TRUE(localFlags(pty.slave.get()) & ECHO);
  }
}

}  // namespace
}  // namespace cli
