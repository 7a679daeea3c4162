// Tests of hiding a pseudo-terminal while the token is typed, signals included.
#include "cli/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace cli {
namespace {

using platform::Fd;

/// Both ends of a fresh pseudo-terminal; `slave` is the terminal the program sees.
struct PseudoTerminal {
  // The typing side: bytes written here reach `slave` as if typed at a keyboard.
  Fd master;
  Fd slave;
};

// A failure is only recorded, not fatal, and leaves `slave` invalid, so each caller asserts
// slave.valid() before going on. O_NOCTTY keeps the terminal from becoming the controlling
// terminal of the test process.
PseudoTerminal openPseudoTerminal() {
  PseudoTerminal pty;
  pty.master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.master.valid() || ::grantpt(pty.master.get()) != 0 ||
      ::unlockpt(pty.master.get()) != 0) {
    ADD_FAILURE() << "cannot open a pseudo-terminal";
    return pty;
  }
  // The slave side can be opened only once grantpt and unlockpt have succeeded on the master.
  pty.slave = Fd(::open(::ptsname(pty.master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_TRUE(pty.slave.valid());
  return pty;
}

tcflag_t localFlags(int fd) {
  struct termios settings {};
  EXPECT_EQ(0, ::tcgetattr(fd, &settings));
  return settings.c_lflag;
}

struct termios settingsOf(int fd) {
  struct termios settings {};
  EXPECT_EQ(0, ::tcgetattr(fd, &settings));
  return settings;
}

TEST(HiddenInput, TurnsOffEchoAndLineEditingButNotTheSignalKeysAndRestoresTheSettings) {
  PseudoTerminal pty = openPseudoTerminal();
  ASSERT_TRUE(pty.slave.valid());
  const struct termios before = settingsOf(pty.slave.get());
  ASSERT_TRUE(before.c_lflag & ECHO);
  ASSERT_TRUE(before.c_lflag & ICANON);
  {
    // The inner block ends the object's life before `after` is read, so the destructor's work is
    // what gets compared.
    HiddenInput hidden(pty.slave.get());
    EXPECT_TRUE(hidden.active());
    const struct termios during = settingsOf(pty.slave.get());
    // An exact comparison: these three bits must be cleared and every other local flag must stay
    // as it was.
    EXPECT_EQ(before.c_lflag & ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN), during.c_lflag);
    EXPECT_TRUE(during.c_lflag & ISIG);
    EXPECT_EQ(before.c_iflag, during.c_iflag);
    // With VMIN 1 and VTIME 0 a read waits, without a time limit, until at least one byte is
    // there.
    EXPECT_EQ(1, during.c_cc[VMIN]);
    EXPECT_EQ(0, during.c_cc[VTIME]);
  }
  const struct termios after = settingsOf(pty.slave.get());
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  // VMIN and VTIME are kept in c_cc too, so the whole array has to match again, not just the
  // flags.
  EXPECT_EQ(0, std::memcmp(before.c_cc, after.c_cc, sizeof before.c_cc));
}

TEST(HiddenInput, HandsOverTheTerminalsOwnEditingKeys) {
  PseudoTerminal pty = openPseudoTerminal();
  ASSERT_TRUE(pty.slave.valid());
  struct termios settings = settingsOf(pty.slave.get());
  settings.c_cc[VERASE] = '#';
  settings.c_cc[VKILL] = '@';
  settings.c_cc[VWERASE] = 0x17;
  // The value that marks a key as switched off; it must come out as -1 below, not as a byte that
  // could be typed.
  settings.c_cc[VLNEXT] = _POSIX_VDISABLE;
  settings.c_cc[VEOF] = 0x1a;
  settings.c_iflag |= IUTF8;
  ASSERT_EQ(0, ::tcsetattr(pty.slave.get(), TCSANOW, &settings));
  {
    HiddenInput hidden(pty.slave.get());
    const LineEditing keys = hidden.typing({}).keys;
    EXPECT_EQ('#', keys.erase);
    EXPECT_EQ('@', keys.kill);
    EXPECT_EQ(0x17, keys.wordErase);
    EXPECT_EQ(-1, keys.literalNext);
    EXPECT_EQ(0x1a, keys.endOfInput);
    EXPECT_TRUE(keys.utf8);
  }
  // Without IEXTEN the terminal knew no word erase, and without ICANON no editing at all.
  for (const tcflag_t off : {static_cast<tcflag_t>(IEXTEN), static_cast<tcflag_t>(ICANON)}) {
    // Starts from the full settings each round, so that just one of the two flags is missing.
    struct termios changed = settings;
    changed.c_lflag &= ~off;
    ASSERT_EQ(0, ::tcsetattr(pty.slave.get(), TCSANOW, &changed));
    HiddenInput hidden(pty.slave.get());
    const LineEditing keys = hidden.typing({}).keys;
    EXPECT_EQ(-1, keys.wordErase);
    // Only a missing ICANON takes the erase key away; with IEXTEN alone cleared it is still '#'.
    EXPECT_EQ(off == ICANON ? -1 : '#', keys.erase);
  }
}

TEST(HiddenInput, DoesNothingOnAPipe) {
  int ends[2];
  ASSERT_EQ(0, ::pipe(ends));
  Fd readEnd(ends[0]);
  Fd writeEnd(ends[1]);
  struct sigaction before {};
  ASSERT_EQ(0, ::sigaction(SIGINT, nullptr, &before));
  // A pipe has no terminal settings to change, so the object must stay inactive and leave signal
  // handling alone; SIGINT serves as the sample.
  HiddenInput hidden(readEnd.get());
  EXPECT_FALSE(hidden.active());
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
  // With VMIN and VTIME both 0 the read returns at once when nothing is queued, instead of hanging
  // the test.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  // TCSANOW leaves queued input in place; TCSAFLUSH would discard the very bytes this function is
  // to find.
  EXPECT_EQ(0, ::tcsetattr(fd, TCSANOW, &raw));
  std::string pending(4096, '\0');
  const ssize_t got = ::read(fd, pending.data(), pending.size());
  EXPECT_EQ(0, ::tcsetattr(fd, TCSANOW, &settings));
  // Nothing queued (0) and a failed read (-1) both give an empty string.
  pending.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return pending;
}

// Returns the raw wait status, to be taken apart with the WIF macros. With WUNTRACED in `options`
// a child that merely stopped is reported too.
int waitFor(pid_t child, int options) {
  int status = 0;
  EXPECT_EQ(child, platform::retryOnInterrupt([&] { return ::waitpid(child, &status, options); }));
  return status;
}

// Has no effect when called; the test needs only its address, to recognise it as the handler set
// before.
void recordSignal(int) {}

TEST(HiddenInput, PutsThePreviousHandlersBackAndLeavesIgnoredSignalsIgnored) {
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
    const std::vector<int> handled = HiddenInput::handledSignals();
    std::vector<struct sigaction> old(handled.size());
    for (std::size_t i = 0; i < old.size(); ++i) {
      ASSERT_EQ(0, ::sigaction(handled[i], &set, &old[i]));
    }
    {
      HiddenInput hidden(pty.slave.get());
      ASSERT_TRUE(hidden.active());
      for (int signum : handled) {
        SCOPED_TRACE(strsignal(signum));
        struct sigaction during {};
        ::sigaction(signum, nullptr, &during);
        // SIGCONT goes on from a stop even where it is ignored: it is always ours.
        if (c.during == nullptr || signum == SIGCONT) {
          EXPECT_NE(c.handler, during.sa_handler);
          EXPECT_NE(SIG_IGN, during.sa_handler);
        } else {
          EXPECT_EQ(c.during, during.sa_handler);
        }
      }
    }
    for (std::size_t i = 0; i < old.size(); ++i) {
      SCOPED_TRACE(strsignal(handled[i]));
      struct sigaction after {};
      ::sigaction(handled[i], &old[i], &after);
      EXPECT_EQ(c.handler, after.sa_handler);
    }
  }
}

TEST(HiddenInput, RestoresTheTerminalAndDiscardsTheTypedPartWhenASignalEndsTheProcess) {
  const std::vector<int> ending = HiddenInput::endingSignals();
  // Every signal whose default action ends the process, realtime ones included.
  for (int expected :
       {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGSEGV, SIGABRT, SIGRTMIN, SIGRTMAX}) {
    EXPECT_NE(ending.end(), std::find(ending.begin(), ending.end(), expected)) << expected;
  }
  for (int signum : ending) {
    SCOPED_TRACE(strsignal(signum));
    PseudoTerminal pty = openPseudoTerminal();
    ASSERT_TRUE(pty.slave.valid());
    const pid_t child = ::fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      // No core file from SIGQUIT and the like.
      const struct rlimit noCore {};
      ::setrlimit(RLIMIT_CORE, &noCore);
      // As a shell starts a program; one started in the background by a
      // script ignores SIGINT and SIGQUIT.
      ::signal(signum, SIG_DFL);
      HiddenInput hidden(pty.slave.get());
      if (!hidden.active() || (localFlags(pty.slave.get()) & ECHO)) {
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
    EXPECT_TRUE(localFlags(pty.slave.get()) & ICANON);
    EXPECT_EQ("", pendingInput(pty.slave.get()));
  }
}

/// In a child: raises SIGTSTP while a HiddenInput is alive; returns 0 when
/// echo is off again afterwards, the stop is reported once and the handler is
/// in place for a second stop.
int stopWhileEchoIsOff(const PseudoTerminal& pty, bool newSession) {
  // setsid makes the child's group orphaned, as its parent is in another session. setpgid gives it
  // a group of its own in the parent's session, so that the group can be stopped.
  if ((newSession ? ::setsid() : ::setpgid(0, 0)) == -1) {
    return 9;
  }
  HiddenInput hidden(pty.slave.get());
  if (!hidden.active()) {
    return 10;
  }
  const Typing typing = hidden.typing({});
  // Nothing has stopped yet, so a report at this point would be false.
  if (typing.stopped()) {
    return 14;
  }
  if (!platform::writeAll(pty.master.get(), "half-typed", "the terminal")) {
    return 13;
  }
  ::raise(SIGTSTP);
  // Reached once the parent has sent SIGCONT or, in the orphaned group, without any stop.
  if (localFlags(pty.slave.get()) & (ECHO | ICANON)) {
    return 11;
  }
  // The first call must report the stop and the second must not: asking uses the report up.
  if (!typing.stopped() || typing.stopped()) {
    return 15;
  }
  struct sigaction now {};
  ::sigaction(SIGTSTP, nullptr, &now);
  // SIG_DFL here would mean that a second stop left the terminal without echo.
  return now.sa_handler == SIG_DFL ? 12 : 0;
}

TEST(HiddenInput, StopsWithEchoOnAndTurnsEchoOffAgainWhenContinued) {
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
    // WUNTRACED makes the wait return at the stop; without it the parent would wait forever for a
    // child that only it continues. In the orphaned case this wait already brings the exit status.
    int status = waitFor(child, WUNTRACED);
    if (c.stops) {
      ASSERT_TRUE(WIFSTOPPED(status)) << "wait status " << status;
      EXPECT_EQ(SIGTSTP, WSTOPSIG(status));
      // While the child is stopped the terminal must be usable by others, with the half-typed text
      // gone.
      EXPECT_TRUE(localFlags(pty.slave.get()) & ECHO);
      EXPECT_TRUE(localFlags(pty.slave.get()) & ICANON);
      EXPECT_EQ("", pendingInput(pty.slave.get()));
      ASSERT_EQ(0, ::kill(child, SIGCONT));
      // No WUNTRACED this time: the wait is for the child's end.
      status = waitFor(child, 0);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    // Any other value is the number of the check in stopWhileEchoIsOff that failed.
    EXPECT_EQ(0, WEXITSTATUS(status));
    // The HiddenInput was local to stopWhileEchoIsOff, so its destructor ran before _exit and echo
    // must be on again.
    EXPECT_TRUE(localFlags(pty.slave.get()) & ECHO);
  }
}

/// In a child: stopped from outside (SIGSTOP, which no handler sees) while a
/// HiddenInput is alive; returns 0 when, once continued, echo is off again,
/// what was typed meanwhile is gone and the stop is reported. `ready` tells
/// the parent it may stop it; `goOn` says it was continued.
int stoppedFromOutside(const PseudoTerminal& pty, int ready, int goOn) {
  if (::setpgid(0, 0) == -1) {
    return 9;
  }
  HiddenInput hidden(pty.slave.get());
  const Typing typing = hidden.typing({});
  if (!hidden.active() || typing.stopped()) {
    return 10;
  }
  char byte = 'r';
  if (::write(ready, &byte, 1) != 1 ||
      platform::retryOnInterrupt([&] { return ::read(goOn, &byte, 1); }) != 1) {
    return 11;
  }
  if (localFlags(pty.slave.get()) & (ECHO | ICANON)) {
    return 12;
  }
  if (!pendingInput(pty.slave.get()).empty()) {
    return 13;
  }
  return typing.stopped() && !typing.stopped() ? 0 : 14;
}

TEST(HiddenInput, HidesTheTerminalAgainWhenContinuedAfterAStopFromOutside) {
  PseudoTerminal pty = openPseudoTerminal();
  ASSERT_TRUE(pty.slave.valid());
  const struct termios before = settingsOf(pty.slave.get());
  int ends[2];
  ASSERT_EQ(0, ::pipe(ends));
  Fd readyRead(ends[0]);
  Fd readyWrite(ends[1]);
  ASSERT_EQ(0, ::pipe(ends));
  Fd goOnRead(ends[0]);
  Fd goOnWrite(ends[1]);
  const pid_t child = ::fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    ::_exit(stoppedFromOutside(pty, readyWrite.get(), goOnRead.get()));
  }
  char ready = 0;
  ASSERT_EQ(1, platform::retryOnInterrupt([&] { return ::read(readyRead.get(), &ready, 1); }));
  ASSERT_EQ(0, ::kill(child, SIGSTOP));
  int status = waitFor(child, WUNTRACED);
  ASSERT_TRUE(WIFSTOPPED(status)) << "wait status " << status;
  // As bash and zsh do when a job stops: their own settings back, and what
  // is typed then is echoed.
  ASSERT_EQ(0, ::tcsetattr(pty.slave.get(), TCSANOW, &before));
  ASSERT_TRUE(platform::writeAll(pty.master.get(), "typed while stopped", "the terminal"));
  ASSERT_EQ(0, ::kill(child, SIGCONT));
  ASSERT_TRUE(platform::writeAll(goOnWrite.get(), "c", "pipe"));
  status = waitFor(child, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace cli
