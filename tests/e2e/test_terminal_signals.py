"""The terminal's invariant at the token question, for every signal under every job-control shell.

One table, one runner: the signals a user or another process can send, by kill(2), under bash,
dash and zsh, before anything of the token is typed and with half of it typed. Every stop signal
(SIGSTOP included), SIGCONT alone and every signal that is ignored runs under each shell in both
phases; every other catchable signal (each ends the process, through one handler) runs in both
phases under two of the shells, and of the realtime ones the first, the second and the last. For
each case:
- when the program next reads the terminal, echo and the kernel's line editing are off;
- nothing of the token shows on the screen, and the file holds only what was typed hidden after
  the last stop;
- whenever the shell reads its command line, the terminal's settings are those it read with before
  the program ran;
- a command typed at the shell after a stop and `bg` runs, whole.

Cases run a few at once, each on a pseudo-terminal and shell of its own. Every wait is for a state
(the screen, the shell's report, /proc, the terminal's settings) until the run's deadline."""

import concurrent.futures
import os
import platform
import re
import shutil
import signal
import tempfile
import termios
import traceback

from dialogue import QUESTIONS, DialogueTestCase, main, question, success
from processes import NEEDS_ROOT, bytes_read, can_watch_programs, waits_on_standard_input
from test_terminal import SHELLS, UnderShell, on_screen, process_state

# System calls in which a shell waits for its command line: read(2) of the terminal (dash, zsh),
# pselect6(2) (bash's readline).
SHELL_WAITS = {"x86_64": (0, 270), "aarch64": (63, 72)}.get(platform.machine())


def shell_waits(pid, tty):
    """Whether the shell is blocked waiting for its command line on `tty`."""
    try:
        with open(f"/proc/{pid}/syscall", encoding="ascii") as f:
            fields = f.read().split()
        read, pselect = SHELL_WAITS
        number = int(fields[0])
        return (number == pselect
                or number == read and os.readlink(f"/proc/{pid}/fd/{int(fields[1], 16)}") == tty)
    except (OSError, IndexError, ValueError, TypeError):
        return False

# What each signal does by default to a program that does not handle it.
STOPS = (signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU, signal.SIGSTOP)
CONTINUES = (signal.SIGCONT,)
# Ignored by default, and SIGPIPE, which the program ignores for its whole run (a closed output
# is then a failed write).
IGNORED = (signal.SIGCHLD, signal.SIGURG, signal.SIGWINCH, signal.SIGPIPE)
# Every other catchable signal ends the process (SIGKILL, which cannot be caught and leaves the
# shell to put its own settings back, has its own test in test_terminal.py). Of the realtime
# signals, which share one handler, the first, one inside and the last.
ENDS = tuple(s for s in signal.Signals
             if s not in STOPS + CONTINUES + IGNORED + (signal.SIGKILL,)
             and not signal.SIGRTMIN <= s <= signal.SIGRTMAX)
REALTIME = (signal.SIGRTMIN, signal.SIGRTMIN + 1, signal.SIGRTMAX)


def name_of(signum):
    if signal.SIGRTMIN <= signum <= signal.SIGRTMAX:
        return f"SIGRTMIN+{signum - signal.SIGRTMIN}"
    return signal.Signals(signum).name


# The table: (shell, signal, whether half the token is typed before it). Each signal class under
# each shell in both phases; the signals that end the process, which all take one path in the
# program, spread over the shells and phases so that each is sent under some shell in each phase.
def _cases():
    cases = []
    shells = list(SHELLS)
    for signum in STOPS + CONTINUES + IGNORED:
        for shell in shells:
            for half_typed in (False, True):
                cases.append((shell, signum, half_typed))
    for i, signum in enumerate(ENDS + REALTIME):
        for half_typed in (False, True):
            cases.append((shells[(i + half_typed) % len(shells)], signum, half_typed))
    return cases


CASES = _cases()
HALF = b"half-secret"
AFTER = b"after-secret"
COMMAND = b"echo shell-got-$((6*7))"
PARALLEL = min(8, max(2, os.cpu_count() or 2))


class Case:
    """One row of the table, run on a shell of its own."""

    def __init__(self, test, shell, signum, half_typed):
        self.test = test
        self.shell_name = shell
        self.signum = signum
        self.half_typed = half_typed
        self.name = f"{shell}, {name_of(signum)}, {'half-typed' if half_typed else 'before typing'}"
        self.config_home = tempfile.mkdtemp(prefix="config-", dir=test.root)
        self.shell = None
        self.shell_settings = None

    def check(self, condition, what):
        if not condition:
            raise AssertionError(f"{self.name}: {what}; the screen shows {self.shell.screen!r}")

    def run(self):
        env = self.test.environment(XDG_CONFIG_HOME=self.config_home)
        self.shell = UnderShell(self.shell_name, env, self.test.root)
        try:
            self._run()
        finally:
            self.shell.close()

    def shell_reads(self):
        """Waits until the shell waits for its command line; checks its settings then."""
        shell = self.shell
        tty = os.ttyname(shell.slave)
        while not shell_waits(shell.pid, tty):
            shell.read_some_or_fail()
        settings = termios.tcgetattr(shell.slave)
        if self.shell_settings is None:
            self.shell_settings = settings
        elif not (self.shell_name == "dash" and self.signum == signal.SIGSTOP):
            # dash does not put its settings back after a stop, and no handler sees SIGSTOP:
            # after it, dash reads on with the program's settings.
            self.check(settings == self.shell_settings,
                       f"the shell reads with {settings}, not its own {self.shell_settings}")

    def run_command(self):
        """A command typed at the shell runs whole. A shell may report a job meanwhile (zsh at
        once, and draws its command line again), so the command's output is looked for, at the
        start of a line and followed by the shell's next prompt."""
        self.shell_reads()
        shell = self.shell
        start = len(shell.screen)
        shell.type(COMMAND + b"\n")
        # After a SIGSTOP, dash reads on without echo (see shell_reads): no line of its own.
        output = re.compile(rb"(\r\n|" + re.escape(UnderShell.PROMPT) + rb")shell-got-42\r\n")
        start -= len(UnderShell.PROMPT)
        while (found := output.search(shell.screen, start)) is None \
                or shell._next_command_at(found.end()) is None:
            shell.read_some_or_fail()

    def program_reads_hidden(self, program):
        """Waits until the program waits for the token in the foreground; checks echo is off."""
        shell = self.shell
        while not (waits_on_standard_input(program) and shell._in_foreground(program)):
            shell.read_some_or_fail()
        self.check(shell.hidden(), "the program reads the token with echo or line editing on")

    def _run(self):
        shell = self.shell
        test = self.test
        self.shell_reads()
        shell.run_program()
        test.answer_until_token(shell)
        program = shell.reader
        token = b""
        if self.half_typed:
            shell.type_and_wait_until_read(HALF)
            token = HALF
        at = len(shell.screen)
        os.kill(program, self.signum)
        if self.signum in ENDS + REALTIME:
            shell.wait_for_next_command(at)
            self.run_command()
            self.check(HALF not in shell.screen, "the half-typed token shows")
            return
        if self.signum in STOPS:
            shell.wait_for_next_command(at)
            self.shell_reads()
            # Continued in the background, the program stops before it touches the terminal;
            # the command typed meanwhile reaches the shell whole.
            shell.run_command(b"bg")
            self.run_command()
            self.fg(len(shell.screen))
            token = b""
        elif self.signum in CONTINUES:
            shell.read_until_shown(on_screen(question("token", test.titles)), at)
            token = b""
        self.program_reads_hidden(program)
        rest = "".join(test.good_answers()[name] + "\n"
                       for name in QUESTIONS[QUESTIONS.index("token") + 1:])
        shell.type(AFTER + b"\n" + rest.encode())
        shell.read_until_shown(on_screen(success()) + UnderShell.PROMPT, at)
        self.run_command()
        self.check(HALF not in shell.screen and AFTER not in shell.screen, "the token shows")
        # After a stop or SIGCONT the question is asked again, once; else not.
        asked = shell.screen.count(on_screen(question("token", test.titles)), at)
        self.check(asked == (0 if self.signum in IGNORED else 1), f"the question shown {asked} times")
        with open(os.path.join(self.config_home, "tessaral-uploader", "config.json"),
                  encoding="utf-8") as f:
            stored = f.read()
        self.check(stored == test.expected_file(token=(token + AFTER).decode()),
                   f"the file holds {stored}")

    def fg(self, start):
        """fg until the question is asked again. A shell that reads "fg" before it learns that
        the program stopped again (SIGTTOU, in the background) brings back a job it believes
        running, without SIGCONT; it then reports the job stopped, and fg is typed once more."""
        shell = self.shell
        wanted = on_screen(question("token", self.test.titles))
        tty = os.ttyname(shell.slave)
        for _ in range(3):
            read_before = bytes_read(shell.pid)
            shell.type(b"fg\n")
            while bytes_read(shell.pid) < read_before + 3:
                shell.read_some_or_fail()
            while shell.screen.find(wanted, start) < 0:
                # The shell has taken fg, and is back at its prompt with the program stopped.
                if (process_state(shell.reader) == "T" and shell_waits(shell.pid, tty)
                        and shell._next_command_at(start)):
                    break
                shell.read_some_or_fail()
            else:
                return
            start = len(shell.screen)
        self.check(False, "fg did not bring the program back")


class SignalsUnderShells(DialogueTestCase):

    def setUp(self):
        if not can_watch_programs() or SHELL_WAITS is None:
            self.skipTest(NEEDS_ROOT)
        missing = [shell for shell in SHELLS if not shutil.which(shell)]
        if missing:
            self.skipTest(f"not installed: {', '.join(missing)}")
        super().setUp()

    def answer_until_token(self, shell):
        answers = self.good_answers()
        for name in QUESTIONS[:QUESTIONS.index("token")]:
            shell.read_until_shown(on_screen(question(name, self.titles)), shell.origin)
            shell.origin = len(shell.screen)
            shell.type(answers[name].encode() + b"\n")
        shell.read_until_shown(on_screen(question("token", self.titles)), shell.origin)
        shell.wait_for_echo_off()

    def test_every_signal_under_every_shell_keeps_the_token_hidden_and_the_shell_its_terminal(self):
        # TERMINAL_CASES picks rows by a part of their name, to look at one.
        wanted = os.environ.get("TERMINAL_CASES", "")
        cases = [c for c in (Case(self, *row) for row in CASES) if wanted in c.name]
        self.assertTrue(cases)
        failures = []
        with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
            for case, future in [(c, pool.submit(c.run)) for c in cases]:
                try:
                    future.result()
                except Exception:  # noqa: BLE001  (every case's failure is reported)
                    failures.append(f"{case.name}:\n{traceback.format_exc()}")
        self.assertEqual([], failures, "\n".join(failures))


if __name__ == "__main__":
    main()
