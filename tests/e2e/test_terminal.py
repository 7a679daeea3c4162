"""The dialogue on a terminal: answers are echoed, the token is not, and the terminal's echo is
back however the program ends or stops while it waits for the token, with nothing of the token
left for the next program that reads the terminal."""

import fcntl
import os
import resource
import select
import signal
import termios
import time

from dialogue import (BINARY, QUESTIONS, RUN_TIMEOUT, TOKEN_FAILURE, DialogueTestCase, failure,
                      input_failed, main, question, restore_shell_signals, success, welcome)

CTRL_C = b"\x03"
CTRL_D = b"\x04"
CTRL_BACKSLASH = b"\x1c"
CTRL_Z = b"\x1a"


def on_screen(text):
    """What the terminal shows for text the program prints: line feeds become CR LF."""
    return text.replace("\n", "\r\n").encode("utf-8")


def echo_is_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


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
        self.screen = b""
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

    def _read_some(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if ready:
            self.screen += os.read(self.master, 65536)

    def _left(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"the program stalled; the screen shows {self.screen!r}")
        return left

    def read_until(self, length):
        """Waits until the screen holds at least `length` bytes; returns the screen."""
        while len(self.screen) < length:
            self._read_some(self._left())
        return self.screen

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
                self._read_some(min(0.05, self._left()))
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
    it back and continues the program with SIGCONT."""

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
            if not os.read(orders, 1):
                os._exit(0)
            os.tcsetpgrp(self.slave, program)
            os.killpg(program, signal.SIGCONT)

    def _next_event(self):
        """The shell's next report, (kind, number), while collecting what the screen shows."""
        while b"\n" not in self._received:
            ready, _, _ = select.select([self.master, self._events], [], [], self._left())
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


class OnATerminal(DialogueTestCase):

    def start(self, stdout=None):
        terminal = Terminal(self.environment(), self.root, stdout)
        self.addCleanup(terminal.close)
        return terminal

    def start_under_shell(self):
        terminal = UnderAShell(self.environment(), self.root)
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
        terminal = self.start()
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

    def test_answers_typed_ahead_are_each_taken_by_their_question(self):
        # Answers typed before their question wait in the terminal, also while echo is turned
        # off for the token and on again after it.
        answers = self.good_answers()
        before = "".join(answers[name] + "\n" for name in QUESTIONS[:QUESTIONS.index("token")])
        rest = "".join(answers[name] + "\n" for name in QUESTIONS[QUESTIONS.index("token"):])
        cases = [
            ("all nine before the first question", lambda t: t.type((before + rest).encode())),
            ("the token and the rest at the token question",
             lambda t: (self.answer_until_token(t), t.type(rest.encode()))),
        ]
        for name, type_ahead in cases:
            with self.subTest(name):
                terminal = self.start()
                type_ahead(terminal)
                status = terminal.wait()
                self.assertTrue(os.WIFEXITED(status), f"wait status {status}")
                self.assertEqual(0, os.WEXITSTATUS(status))
                self.assertTrue(terminal.screen.endswith(on_screen(success())))
                self.assertTrue(echo_is_on(terminal.slave))
                self.assertEqual(self.expected_file(), self.read_config())
                os.remove(self.config_file)

    def test_a_signal_at_the_token_question_restores_echo_discards_the_typed_part_and_ends(self):
        cases = [
            ("Ctrl-C", lambda t: t.type(CTRL_C), signal.SIGINT),
            ("Ctrl-\\", lambda t: t.type(CTRL_BACKSLASH), signal.SIGQUIT),
            ("SIGTERM", lambda t: os.kill(t.pid, signal.SIGTERM), signal.SIGTERM),
            ("SIGHUP", lambda t: os.kill(t.pid, signal.SIGHUP), signal.SIGHUP),
            ("SIGQUIT", lambda t: os.kill(t.pid, signal.SIGQUIT), signal.SIGQUIT),
        ]
        for name, send, signum in cases:
            with self.subTest(name):
                terminal = self.start()
                shown = self.answer_until_token(terminal)
                terminal.type(b"half-typed")
                send(terminal)
                status = terminal.wait()
                self.assertTrue(os.WIFSIGNALED(status), f"wait status {status}")
                self.assertEqual(signum, os.WTERMSIG(status))
                self.assertTrue(echo_is_on(terminal.slave))
                # The shell, reading the terminal next, gets nothing of the token.
                self.assertEqual(b"", pending_input(terminal.slave))
                self.assertTrue(terminal.screen.startswith(shown))
                self.assertNotIn(b"half-typed", terminal.screen)
                self.assertFalse(os.path.exists(self.config_file))

    def test_a_stop_at_the_token_question_gives_the_shell_echo_and_fg_takes_it_away(self):
        terminal = self.start_under_shell()
        shown = self.answer_until_token(terminal)
        stops = [("Ctrl-Z", lambda: terminal.type(CTRL_Z)),
                 ("SIGTSTP sent", lambda: os.kill(terminal.program, signal.SIGTSTP))]
        # Twice in a row: the second stop finds the program ready for it again.
        for name, stop in stops:
            terminal.type(b"half-typed")
            stop()
            self.assertEqual(signal.SIGTSTP, terminal.wait_for_stop(), name)
            # While the program is stopped, the shell has echo and nothing of the token.
            self.assertTrue(echo_is_on(terminal.slave), name)
            self.assertEqual(b"", pending_input(terminal.slave), name)
            terminal.fg()
            terminal.wait_for_echo_off()
        terminal.type(b"typed-after-fg\n")
        shown = self.answer_after_token(terminal, shown)
        status = terminal.wait()
        self.assertEqual(shown, terminal.screen)
        self.assertTrue(os.WIFEXITED(status), f"wait status {status}")
        self.assertEqual(0, os.WEXITSTATUS(status))
        self.assertTrue(echo_is_on(terminal.slave))
        # What was typed before a stop is gone with it; the token is what was typed after.
        self.assertEqual(self.expected_file(token="typed-after-fg"), self.read_config())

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
