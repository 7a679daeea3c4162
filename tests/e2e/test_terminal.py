"""The dialogue on a terminal: answers echoed, the token not, and the echo back at every end.

Answers are echoed, the token is not, and the terminal's echo is back however the program ends or
stops while it waits for the token, with nothing of the token left for the next program that reads
the terminal.

The token is read byte by byte as it is typed, so the tests wait until the program has read what
they typed (its read count in /proc) before they send a signal. Every wait is for a state (the
screen, the terminal's settings, /proc) until the run's deadline, never for a time: bytes written
to a pseudo-terminal reach its reader through a kernel worker, which on a loaded machine may run
long after the program started to wait for them."""

import array
import fcntl
import os
import resource
import select
import shutil
import signal
import struct
import tempfile
import termios
import time

from dialogue import (BINARY, HOST, INSTITUTION, QUESTIONS, RUN_TIMEOUT, TOKEN_FAILURE, DialogueTestCase, failure,
                      input_failed, main, question, restore_shell_signals, success, welcome)
from processes import NEEDS_ROOT, STDIN_WAITS, bytes_read, can_watch_programs

CTRL_C = b"\x03"
CTRL_D = b"\x04"
CTRL_BACKSLASH = b"\x1c"
CTRL_Z = b"\x1a"

# The window of every terminal here: wide enough that no prompt and command line wraps.
COLUMNS, ROWS = 200, 50


def on_screen(text):
    """What the terminal shows for text the program prints: line feeds become CR LF."""
    return text.replace("\n", "\r\n").encode("utf-8")


def echo_is_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def canonical_is_on(fd):
    """Whether the kernel edits and holds lines (canonical mode), instead of handing over each
    typed byte at once."""
    return bool(termios.tcgetattr(fd)[3] & termios.ICANON)


def typed_and_unread(fd):
    """How many bytes the terminal holds for its reader (in canonical mode: of finished lines)."""
    count = array.array("i", [0])
    fcntl.ioctl(fd, termios.TIOCINQ, count)
    return count[0]


def pending_input(fd):
    """What the next program to read the terminal gets of what was typed: a shell reads without
    line editing, and so gets an unfinished line too."""
    settings = termios.tcgetattr(fd)
    raw = termios.tcgetattr(fd)
    raw[3] &= ~termios.ICANON
    raw[6][termios.VMIN] = 0
    raw[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, raw)
    try:
        return os.read(fd, 65536)
    finally:
        termios.tcsetattr(fd, termios.TCSANOW, settings)


def process_state(pid):
    """The state of the process as /proc shows it ("T" while it is stopped)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def reads_file(pid, path):
    """Whether the process is blocked in a read of the file at `path` (False where this cannot
    be seen)."""
    try:
        with open(f"/proc/{pid}/syscall", encoding="ascii") as f:
            fields = f.read().split()
        return (STDIN_WAITS is not None and fields[0] == str(STDIN_WAITS[0])
                and os.readlink(f"/proc/{pid}/fd/{int(fields[1], 16)}") == path)
    except (OSError, IndexError, ValueError):
        return False


def exec_program(terminal, env, cwd, stdout=None):
    """In a child: runs the program on `terminal` as a shell would start it."""
    for fd in (0, 1, 2):
        os.dup2(terminal, fd)
    if stdout is not None:
        os.dup2(stdout, 1)
    restore_shell_signals()
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # no core file from SIGQUIT
    os.chdir(cwd)
    os.execve(BINARY, [BINARY], env)


class Terminal:
    """The program running on a fresh pseudo-terminal, which is its controlling terminal."""

    def __init__(self, env, cwd, stdout=None):
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
        self.screen = b""
        self.origin = 0  # where the program's own output begins on the screen
        self.status = None
        self.deadline = time.monotonic() + RUN_TIMEOUT
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(self.master)
                self._run_child(env, cwd, stdout)
            finally:
                os._exit(127)
        # The parent keeps the slave open, so its settings can be read after the child died.

    def _run_child(self, env, cwd, stdout):
        os.setsid()
        fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
        exec_program(self.slave, env, cwd, stdout)

    def close(self):
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            self.wait()
        os.close(self.master)
        os.close(self.slave)

    @property
    def reader(self):
        """The process of the program, which reads the terminal."""
        return self.pid

    def _read_some(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if ready:
            self.screen += os.read(self.master, 65536)
        return bool(ready)

    def _left(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"the program stalled; the screen shows {self.screen!r}")
        return left

    def read_some_or_fail(self):
        """Reads what the screen shows next, if anything comes soon; fails at the deadline."""
        self._read_some(min(0.05, self._left()))

    def read_until(self, length):
        """Waits until the screen holds at least `length` bytes after `origin`; returns the
        screen from there."""
        while len(self.screen) < self.origin + length:
            self.read_some_or_fail()
        return self.screen[self.origin:]

    def read_until_shown(self, text, start=0):
        """Waits until the screen shows `text` after position `start`; returns where it ends."""
        while True:
            found = self.screen.find(text, start)
            if found >= 0:
                return found + len(text)
            self.read_some_or_fail()

    def hidden(self):
        """Whether the terminal is set as the token is read: no echo, no line editing."""
        return not echo_is_on(self.slave) and not canonical_is_on(self.slave)

    def type_and_wait_until_read(self, keys):
        """Types `keys` and waits until the program has read them. A terminal in canonical mode
        holds an unfinished line itself: then there is nothing to wait for."""
        before = bytes_read(self.reader)
        if before is None:
            raise AssertionError("cannot see how much the program has read")
        self.type(keys)
        while bytes_read(self.reader) < before + len(keys) and not canonical_is_on(self.slave):
            self._read_some(min(0.01, self._left()))

    def wait_for_echo_off(self):
        # The question is printed before echo goes off; typing earlier would be echoed.
        while echo_is_on(self.slave):
            self._read_some(min(0.01, self._left()))

    def type(self, keys):
        os.write(self.master, keys)

    def wait(self):
        """Waits for the program to end, collecting what it shows; returns its wait status."""
        while self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = status
            else:
                self.read_some_or_fail()
        while select.select([self.master], [], [], 0)[0]:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.screen += chunk
        return self.status


class UnderAShell(Terminal):
    """The program on a fresh pseudo-terminal under a job-control shell: the shell leads the
    session and runs the program in a process group of its own in the foreground, so that Ctrl-Z
    stops it. (Leading the session itself, as in Terminal, the program's process group would be
    orphaned, and the kernel does not stop an orphaned group on Ctrl-Z.) The shell is a forked
    copy of this test: it waits for the program as a shell does, with WUNTRACED, reports each
    stop and the end, takes the terminal back while the program is stopped and, on fg(), gives
    it back and continues the program with SIGCONT; on bg(), it continues the program and
    keeps the terminal, and reports the next stop."""

    def __init__(self, env, cwd):
        self._events, events_out = os.pipe()
        orders_in, self._orders = os.pipe()
        self._shell_ends = (events_out, orders_in)
        self._received = b""
        super().__init__(env, cwd)
        os.close(events_out)
        os.close(orders_in)
        kind, self.program = self._next_event()
        assert kind == "started", kind

    def _run_child(self, env, cwd, stdout):
        events, orders = self._shell_ends
        os.close(self._events)
        os.close(self._orders)
        os.setsid()
        fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
        # A shell ignores SIGTTOU, so that it may take the terminal back from a stopped job.
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        program = os.fork()
        if program == 0:
            try:
                os.setpgid(0, 0)
                os.tcsetpgrp(self.slave, os.getpid())
                exec_program(self.slave, env, cwd)
            finally:
                os._exit(127)
        try:
            os.setpgid(program, program)  # both sides, as a shell does; one of them wins
        except OSError:
            pass
        os.tcsetpgrp(self.slave, program)
        os.write(events, f"started {program}\n".encode())
        while True:
            _, status = os.waitpid(program, os.WUNTRACED)
            if not os.WIFSTOPPED(status):
                os.write(events, f"ended {status}\n".encode())
                os._exit(0)
            os.tcsetpgrp(self.slave, os.getpgrp())
            os.write(events, f"stopped {os.WSTOPSIG(status)}\n".encode())
            order = os.read(orders, 1)
            if not order:
                os._exit(0)
            if order == b"f":
                os.tcsetpgrp(self.slave, program)
            os.killpg(program, signal.SIGCONT)

    @property
    def reader(self):
        return self.program

    def _next_event(self):
        """The shell's next report, (kind, number), while collecting what the screen shows."""
        while b"\n" not in self._received:
            ready, _, _ = select.select([self.master, self._events], [], [],
                                        min(0.05, self._left()))
            if self.master in ready:
                self.screen += os.read(self.master, 65536)
            if self._events in ready:
                chunk = os.read(self._events, 4096)
                if not chunk:
                    raise AssertionError(f"the shell ended; the screen shows {self.screen!r}")
                self._received += chunk
        line, self._received = self._received.split(b"\n", 1)
        kind, number = line.decode().split()
        return kind, int(number)

    def wait_for_stop(self):
        """Waits until the program stops; returns the signal that stopped it."""
        kind, number = self._next_event()
        if kind != "stopped":
            raise AssertionError(f"the program {kind} (status {number}) instead of stopping")
        return number

    def fg(self):
        os.write(self._orders, b"f")

    def bg(self):
        """Continues the program in the background; returns the signal that stops it there."""
        os.write(self._orders, b"b")
        return self.wait_for_stop()

    def wait(self):
        kind, number = self._next_event()
        if kind != "ended":
            raise AssertionError(f"the program {kind} (signal {number}) instead of ending")
        os.waitpid(self.pid, 0)
        self.status = number
        while select.select([self.master], [], [], 0)[0]:
            self.screen += os.read(self.master, 65536)
        return self.status

    def close(self):
        if self.status is None:
            for kill, pid in ((os.killpg, self.program), (os.kill, self.pid)):
                try:
                    kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            os.waitpid(self.pid, 0)
            self.status = "killed"
        os.close(self._events)
        os.close(self._orders)
        super().close()


# The job-control shells a user may run the program from: how each starts interactive without
# the system's start files or history, with PS1 as its prompt. zsh keeps its line editor, which
# reads each key as it is typed, as for a user; its start file in ZDOTDIR turns off what it
# writes around its prompt.
SHELLS = {
    "bash": (["--norc", "--noprofile", "-i"], {"INPUTRC": "/dev/null", "HISTFILE": "/dev/null"}),
    "dash": (["-i"], {"ENV": "/dev/null"}),
    "zsh": (["-d", "-i"], {"HISTFILE": "/dev/null"}),
}
ZSHRC = "setopt no_prompt_sp no_prompt_cr\n"
# What zsh's line editor writes around a command line (bracketed paste on and off), taken out of
# the screen so that it reads as any other shell's.
# zsh writes the first when its line editor begins a line, after the prompt.
ZLE_LINE_BEGINS = b"\x1b[?2004h"
ZLE_NOISE = (ZLE_LINE_BEGINS, b"\x1b[?2004l\r")


class UnderShell(Terminal):
    """An interactive shell with job control on a fresh pseudo-terminal, where the program is run
    as a user runs it: typed at the prompt. The prompt is short and fixed, and the program is typed
    by a short link to it, so that the screen is the same from any folder and as any user."""

    PROMPT = b"sh-prompt$ "

    def __init__(self, shell, env, cwd):
        self.shell = shutil.which(shell)
        self.arguments, self.shell_env = SHELLS[shell]
        self.link_dir = tempfile.mkdtemp(prefix="tu", dir="/tmp")
        self.command = os.path.join(self.link_dir, "p").encode()
        self.line_begins = []  # where on the screen zsh's line editor began a line
        os.symlink(BINARY, self.command)
        if shell == "zsh":
            with open(os.path.join(self.link_dir, ".zshrc"), "w", encoding="ascii") as f:
                f.write(ZSHRC)
            self.shell_env = {**self.shell_env, "ZDOTDIR": self.link_dir}
        super().__init__(env, cwd)
        self.read_until_shown(self.PROMPT)

    def _run_child(self, env, cwd, stdout):
        os.setsid()
        fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
        for fd in (0, 1, 2):
            os.dup2(self.slave, fd)
        restore_shell_signals()
        os.chdir(cwd)
        shell_env = {**env, **self.shell_env, "PS1": self.PROMPT.decode(), "TERM": "dumb"}
        os.execve(self.shell, [os.path.basename(self.shell), *self.arguments], shell_env)

    @staticmethod
    def _in_foreground(pid):
        try:
            with open(f"/proc/{pid}/stat", encoding="ascii") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            return False
        return fields[2] == fields[5]  # its process group is the terminal's foreground one

    def _read_some(self, timeout):
        read = super()._read_some(timeout)
        # In the order shown, so that each place noted is where the screen holds it.
        while True:
            hits = [(self.screen.find(noise), noise) for noise in ZLE_NOISE]
            hits = [(at, noise) for at, noise in hits if at >= 0]
            if not hits:
                return read
            at, noise = min(hits)
            self.screen = self.screen[:at] + self.screen[at + len(noise):]
            if noise == ZLE_LINE_BEGINS:
                self.line_begins.append(at)

    @property
    def reader(self):
        """The program while the shell runs it, else the shell."""
        try:
            with open(f"/proc/{self.pid}/task/{self.pid}/children", encoding="ascii") as f:
                children = f.read().split()
        except OSError:
            children = []
        return int(children[0]) if children else self.pid

    def run_program(self):
        """Types the program's name at the prompt; its output begins after the echoed line."""
        self.type(self.command + b"\n")
        self.origin = self.read_until_shown(self.command + b"\r\n", len(self.screen))

    def _next_command_at(self, start):
        """Where the shell began to read its next command line after `start`, else None: where
        its prompt is shown, or where zsh's line editor began a line (zsh 5.9 at times begins
        one without its prompt after bg)."""
        found = self.screen.find(self.PROMPT, start)
        if found >= 0:
            return found
        return min((at for at in self.line_begins if at > start), default=None)

    def wait_for_next_command(self, start):
        """Waits until the shell reads its next command line after `start`; returns where what
        the screen shows of the last one ends."""
        while (end := self._next_command_at(start)) is None:
            self.read_some_or_fail()
        return end

    def read_until_shown_or_left_stopped(self, wanted, start):
        """Waits until the screen shows `wanted` after `start`, or until the shell has read all
        that was typed and waits for more while the program is still stopped; returns whether it
        was `wanted`."""
        while True:
            if self.screen.find(wanted, start) >= 0:
                return True
            if (typed_and_unread(self.slave) == 0 and process_state(self.reader) == "T"
                    and reads_file(self.pid, os.ttyname(self.slave))):
                return False
            self.read_some_or_fail()

    def run_command(self, command):
        """Types a command at the prompt; returns what the screen shows of it until the shell
        waits for the next one: its echo and its output."""
        start = len(self.screen)
        self.type(command + b"\n")
        end = self.wait_for_next_command(start)
        return self.screen[start:end]

    def close(self):
        if self.status is None:
            for pid in {self.reader, self.pid}:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        super().close()
        shutil.rmtree(self.link_dir)


class OnATerminal(DialogueTestCase):

    def setUp(self):
        if not can_watch_programs():
            self.skipTest(NEEDS_ROOT)
        super().setUp()

    def start(self, stdout=None):
        terminal = Terminal(self.environment(), self.root, stdout)
        self.addCleanup(terminal.close)
        return terminal

    def start_under_shell(self):
        terminal = UnderAShell(self.environment(), self.root)
        self.addCleanup(terminal.close)
        return terminal

    def start_shell(self, shell="bash"):
        if shutil.which(shell) is None:
            self.skipTest(f"{shell} is not installed")
        terminal = UnderShell(shell, self.environment(), self.root)
        self.addCleanup(terminal.close)
        return terminal

    def answer_until_token(self, terminal):
        """Answers the questions before the token's as a user would; returns what the screen
        must show so far."""
        answers = self.good_answers()
        shown = on_screen(welcome())
        for name in QUESTIONS[:QUESTIONS.index("token")]:
            shown += on_screen(question(name, self.titles))
            self.assertEqual(shown, terminal.read_until(len(shown)))
            terminal.type(answers[name].encode() + b"\n")
            shown += answers[name].encode() + b"\r\n"  # the terminal's echo
        shown += on_screen(question("token", self.titles))
        self.assertEqual(shown, terminal.read_until(len(shown)))
        terminal.wait_for_echo_off()
        return shown

    def test_the_token_is_not_echoed_and_the_other_answers_are(self):
        # Also on a terminal left non-blocking by whoever started the program: it waits all the
        # same.
        for non_blocking in (False, True):
            with self.subTest(non_blocking=non_blocking):
                self.answer_every_question_with_the_token_unechoed(non_blocking)
                os.remove(self.config_file)

    def answer_every_question_with_the_token_unechoed(self, non_blocking):
        terminal = self.start()
        if non_blocking:
            fcntl.fcntl(terminal.slave, fcntl.F_SETFL,
                        fcntl.fcntl(terminal.slave, fcntl.F_GETFL) | os.O_NONBLOCK)
        answers = self.good_answers()
        shown = self.answer_until_token(terminal)

        # An empty token first: refused, and asked again with echo off again.
        terminal.type(b"\n")
        shown += on_screen("\n" + failure(TOKEN_FAILURE) + question("token", self.titles))
        self.assertEqual(shown, terminal.read_until(len(shown)))
        terminal.wait_for_echo_off()
        terminal.type(answers["token"].encode() + b"\n")
        shown = self.answer_after_token(terminal, shown)

        status = terminal.wait()
        self.assertEqual(shown, terminal.screen)
        self.assertNotIn(answers["token"].encode(), terminal.screen)
        self.assertTrue(os.WIFEXITED(status))
        self.assertEqual(0, os.WEXITSTATUS(status))
        self.assertTrue(echo_is_on(terminal.slave))
        self.assertEqual(self.expected_file(), self.read_config())

    def answer_after_token(self, terminal, shown):
        """Once the token has been typed: answers the questions after it as a user would;
        returns what the screen must show at the end."""
        shown += on_screen("\n")  # the program's own line feed for the unechoed one
        answers = self.good_answers()
        for name in QUESTIONS[QUESTIONS.index("token") + 1:]:
            shown += on_screen(question(name, self.titles))
            self.assertEqual(shown, terminal.read_until(len(shown)))
            self.assertTrue(echo_is_on(terminal.slave))
            terminal.type(answers[name].encode() + b"\n")
            shown += answers[name].encode() + b"\r\n"
        return shown + on_screen(success())

    def test_lines_pasted_or_typed_ahead_answer_one_question_each_the_token_included(self):
        # What the terminal holds when a question comes answers it, as from a pipe: nine answers
        # pasted at once, or the rest typed on while the institution is checked (its answer held
        # back by the instance). The token among them was echoed as it was typed ahead: nothing
        # can take that back, and the manual page says to type it only when asked.
        answers = self.good_answers()
        lines = "".join(answers[name] + "\n" for name in QUESTIONS).encode()
        checked_at = lines.index(answers["institution"].encode()) + len(answers["institution"]) + 1
        for name in ("pasted at once", "typed during a slow institution check"):
            with self.subTest(name):
                slow = name != "pasted at once"
                self.instance.set_route(HOST, f"/institution/{INSTITUTION}", status=200,
                                        delay=1 if slow else 0)
                self.addCleanup(self.instance.set_route, HOST, f"/institution/{INSTITUTION}",
                                status=200)
                requests_before = len(self.instance.requests())
                terminal = self.start()
                terminal.type(lines[:checked_at] if slow else lines)
                if slow:
                    # Typed once the program has asked for the institution page, whose answer the
                    # instance holds back.
                    while not any(r["path"] == f"/institution/{INSTITUTION}"
                                  for r in self.instance.requests()[requests_before:]):
                        terminal.read_some_or_fail()
                    terminal.type(lines[checked_at:])
                status = terminal.wait()
                self.assertTrue(os.WIFEXITED(status), f"wait status {status}")
                self.assertEqual(0, os.WEXITSTATUS(status), terminal.screen)
                self.assertTrue(terminal.screen.endswith(on_screen(success())))
                self.assertEqual(1, terminal.screen.count(on_screen(question("token",
                                                                             self.titles))))
                self.assertTrue(echo_is_on(terminal.slave))
                self.assertEqual(self.expected_file(), self.read_config())
                os.remove(self.config_file)

    def test_the_token_and_the_answers_after_it_typed_at_once_are_each_taken(self):
        answers = self.good_answers()
        rest = "".join(answers[name] + "\n" for name in QUESTIONS[QUESTIONS.index("token"):])
        terminal = self.start()
        self.answer_until_token(terminal)
        terminal.type(rest.encode())
        status = terminal.wait()
        self.assertTrue(os.WIFEXITED(status), f"wait status {status}")
        self.assertEqual(0, os.WEXITSTATUS(status))
        self.assertTrue(terminal.screen.endswith(on_screen(success())))
        self.assertEqual(self.expected_file(), self.read_config())

    def test_a_signal_at_the_token_question_restores_the_terminal_and_leaves_nothing_typed(self):
        # More of a token than the kernel's line buffer holds (4095 bytes), typed or pasted.
        typed = (b"half-typed-" * 500)[:5000]
        keys = [("Ctrl-C", CTRL_C, signal.SIGINT), ("Ctrl-\\", CTRL_BACKSLASH, signal.SIGQUIT)]
        # Every kind of signal whose default ends the process, and SIGKILL, which cannot be
        # caught (the OOM killer sends it).
        sent = [signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
                signal.SIGALRM, signal.SIGXCPU, signal.SIGABRT, signal.SIGPROF, signal.SIGVTALRM,
                signal.SIGIO, signal.SIGPWR, signal.SIGSEGV, signal.SIGRTMIN + 1, signal.SIGKILL]
        cases = keys + [(signal.Signals(n).name if n < signal.SIGRTMIN else "SIGRTMIN+1", None, n)
                        for n in sent]
        for name, key, signum in cases:
            with self.subTest(name):
                terminal = self.start()
                shown = self.answer_until_token(terminal)
                terminal.type_and_wait_until_read(typed)
                if key is None:
                    os.kill(terminal.pid, signum)
                else:
                    terminal.type(key)
                status = terminal.wait()
                self.assertTrue(os.WIFSIGNALED(status), f"wait status {status}")
                self.assertEqual(signum, os.WTERMSIG(status))
                # The shell, reading the terminal next, gets nothing of the token.
                self.assertEqual(b"", pending_input(terminal.slave))
                # SIGKILL leaves the terminal as the token was read; a shell with job control
                # restores its own settings after a job it runs is killed.
                if signum != signal.SIGKILL:
                    self.assertTrue(echo_is_on(terminal.slave))
                    self.assertTrue(canonical_is_on(terminal.slave))
                self.assertTrue(terminal.screen.startswith(shown))
                self.assertNotIn(b"half-typed", terminal.screen)
                self.assertFalse(os.path.exists(self.config_file))

    def test_a_stop_at_the_token_question_gives_the_shell_echo_and_fg_asks_again(self):
        terminal = self.start_under_shell()
        shown = self.answer_until_token(terminal)
        stops = [("Ctrl-Z", lambda: terminal.type(CTRL_Z), False),
                 ("SIGTSTP sent", lambda: os.kill(terminal.program, signal.SIGTSTP), False),
                 ("Ctrl-Z, then bg before fg", lambda: terminal.type(CTRL_Z), True)]
        # In a row: each stop finds the program ready for it again.
        for name, stop, background_first in stops:
            terminal.type_and_wait_until_read(b"half-typed")
            stop()
            self.assertEqual(signal.SIGTSTP, terminal.wait_for_stop(), name)
            # While the program is stopped, the shell has echo and nothing of the token.
            self.assertTrue(echo_is_on(terminal.slave), name)
            self.assertTrue(canonical_is_on(terminal.slave), name)
            self.assertEqual(b"", pending_input(terminal.slave), name)
            if background_first:
                # In the background, the program stops before it touches the terminal, and asks
                # nothing.
                self.assertEqual(signal.SIGTTOU, terminal.bg(), name)
                self.assertTrue(echo_is_on(terminal.slave), name)
                self.assertTrue(canonical_is_on(terminal.slave), name)
                self.assertEqual(shown, terminal.screen, name)
            terminal.fg()
            # Back in the foreground, the question again: what was typed before is gone. By the
            # time it shows, the terminal is hidden again.
            shown += on_screen(question("token", self.titles))
            self.assertEqual(shown, terminal.read_until(len(shown)), name)
            self.assertTrue(terminal.hidden(), name)
        terminal.type(b"typed-after-fg\n")
        shown = self.answer_after_token(terminal, shown)
        status = terminal.wait()
        self.assertEqual(shown, terminal.screen)
        self.assertTrue(os.WIFEXITED(status), f"wait status {status}")
        self.assertEqual(0, os.WEXITSTATUS(status))
        self.assertTrue(echo_is_on(terminal.slave))
        # What was typed before a stop is gone with it; the token is what was typed after.
        self.assertEqual(self.expected_file(token="typed-after-fg"), self.read_config())

    def assert_shell_got_nothing(self, shell):
        """The shell reads its next command line whole: nothing typed before is in front of it
        (bash would show it, run it and keep it in its history)."""
        self.assertEqual(b"echo shell-got-$((6*7))\r\nshell-got-42\r\n",
                         shell.run_command(b"echo shell-got-$((6*7))"))

    def test_under_each_shell_a_stop_at_the_token_leaves_the_shell_nothing_and_fg_asks_again(self):
        for shell_name in SHELLS:
            for background_first in (False, True):
                with self.subTest(shell=shell_name, bg=background_first):
                    self.stop_at_the_token_and_go_on(self.start_shell(shell_name),
                                                     background_first)
                    os.remove(self.config_file)

    def stop_at_the_token_and_go_on(self, shell, background_first):
        """Ctrl-Z at the token question, then (with `background_first`) bg, where the program
        stops again before it touches the terminal, then fg."""
        shell.run_program()
        shown = self.answer_until_token(shell)
        shell.type_and_wait_until_read(b"half-typed")
        stopped_at = len(shell.screen)
        shell.type(CTRL_Z)
        shell.wait_for_next_command(stopped_at)
        self.assertNotIn(b"half-typed", shell.screen)
        self.assert_shell_got_nothing(shell)
        continued_at = len(shell.screen)
        if background_first:
            shell.run_command(b"bg")
            continued_at = len(shell.screen)
        # In the background, the program stops (SIGTTOU) as it would hide the terminal again.
        # A shell that reads "fg" before it learns of that stop brings back a job it believes
        # running, without SIGCONT; it then reports the job stopped, and a user types fg once
        # more.
        for _ in range(3):
            shell.type(b"fg\n")
            if shell.read_until_shown_or_left_stopped(on_screen(question("token", self.titles)),
                                                      continued_at):
                break
            continued_at = len(shell.screen)
        # The question again, and by the time it shows, the terminal is hidden again.
        shell.read_until_shown(on_screen(question("token", self.titles)), continued_at)
        self.assertTrue(shell.hidden())
        rest = "".join(self.good_answers()[name] + "\n"
                       for name in QUESTIONS[QUESTIONS.index("token") + 1:])
        shell.type(b"typed-after-fg\n" + rest.encode())
        shell.read_until_shown(on_screen(success()) + UnderShell.PROMPT, continued_at)
        self.assertTrue(shell.screen[shell.origin:].startswith(shown))
        self.assertNotIn(b"Failed to get console input!", shell.screen)
        self.assertEqual(self.expected_file(token="typed-after-fg"), self.read_config())
        self.assert_shell_got_nothing(shell)

    def test_under_bash_a_killed_program_leaves_the_shell_nothing_of_the_token(self):
        shell = self.start_shell()
        for signum in (signal.SIGKILL, signal.SIGUSR1):
            with self.subTest(signal.Signals(signum).name):
                shell.run_program()
                self.answer_until_token(shell)
                shell.type_and_wait_until_read(b"half-typed")
                killed_at = len(shell.screen)
                os.kill(shell.reader, signum)
                shell.read_until_shown(UnderShell.PROMPT, killed_at)
                self.assertNotIn(b"half-typed", shell.screen)
                self.assert_shell_got_nothing(shell)

    def test_a_token_longer_than_the_kernels_line_is_taken_whole_with_the_terminals_keys(self):
        erase, kill, word_erase = b"\x08", b"\x18", b"\x02"  # ^H, ^X and ^B, not Linux's own
        terminal = self.start()
        settings = termios.tcgetattr(terminal.slave)
        settings[6][termios.VERASE] = erase
        settings[6][termios.VKILL] = kill
        settings[6][termios.VWERASE] = word_erase
        termios.tcsetattr(terminal.slave, termios.TCSANOW, settings)
        token = ("t0ken-" * 1000)[:5000]
        t = token.encode()
        # Typed with a false start, a typo and a stray word taken back; t[4001] is "-".
        typed = (b"false start" + kill + t[:2000] + b"xyz" + erase * 3 + t[2000:4002] + b"junk"
                 + word_erase + t[4002:] + b"\n")
        shown = self.answer_until_token(terminal)
        terminal.type(typed)
        self.answer_after_token(terminal, shown)
        status = terminal.wait()
        self.assertTrue(os.WIFEXITED(status), f"wait status {status}")
        self.assertEqual(0, os.WEXITSTATUS(status))
        self.assertEqual(self.expected_file(token=token), self.read_config())

    def test_standard_output_elsewhere_gets_no_line_feed_of_the_terminal(self):
        # Answers typed on the terminal, questions written to a file: the file holds exactly
        # the dialogue, and the line feed the terminal did not echo goes to the terminal.
        out_path = os.path.join(self.root, "stdout")
        out = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        self.addCleanup(os.close, out)
        terminal = self.start(stdout=out)
        answers = self.good_answers()
        before = QUESTIONS[:QUESTIONS.index("token")]
        typed = "".join(answers[name] + "\n" for name in before)
        terminal.type(typed.encode())
        terminal.wait_for_echo_off()
        terminal.type(answers["token"].encode() + b"\n")
        # The earlier answers as the terminal echoed them, then the program's line feed.
        shown_on_terminal = on_screen(typed) + b"\r\n"
        self.assertEqual(shown_on_terminal, terminal.read_until(len(shown_on_terminal)))
        after = "".join(answers[name] + "\n" for name in QUESTIONS[QUESTIONS.index("token") + 1:])
        terminal.type(after.encode())
        status = terminal.wait()
        self.assertTrue(os.WIFEXITED(status))
        self.assertEqual(0, os.WEXITSTATUS(status))
        self.assertEqual(shown_on_terminal + on_screen(after), terminal.screen)
        _, shown = self.dialogue()
        with open(out_path, encoding="utf-8") as f:
            self.assertEqual(shown + success(), f.read())

    def test_end_of_input_at_the_token_question_restores_echo(self):
        terminal = self.start()
        shown = self.answer_until_token(terminal)
        terminal.type(CTRL_D)
        status = terminal.wait()
        # No line was typed, so no line feed is owed: the failure line, and "EOF" from
        # standard error.
        self.assertEqual(shown + on_screen(input_failed() + "EOF\n"), terminal.screen)
        self.assertTrue(os.WIFEXITED(status))
        self.assertEqual(2, os.WEXITSTATUS(status))
        self.assertTrue(echo_is_on(terminal.slave))


if __name__ == "__main__":
    main()
