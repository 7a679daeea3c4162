"""The dialogue on a terminal: answers are echoed, the token is not, and the terminal's echo is
back however the program ends while it waits for the token."""

import fcntl
import os
import select
import signal
import termios
import time

from dialogue import (BINARY, QUESTIONS, RUN_TIMEOUT, TOKEN_FAILURE, DialogueTestCase, failure,
                      input_failed, main, question, success, welcome)

CTRL_C = b"\x03"
CTRL_D = b"\x04"


def on_screen(text):
    """What the terminal shows for text the program prints: line feeds become CR LF."""
    return text.replace("\n", "\r\n").encode("utf-8")


def echo_is_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


class Terminal:
    """The program running on a fresh pseudo-terminal, which is its controlling terminal."""

    def __init__(self, env, cwd, stdout=None):
        self.master, self.slave = os.openpty()
        self.screen = b""
        self.status = None
        self.pid = os.fork()
        if self.pid == 0:
            try:
                os.close(self.master)
                os.setsid()
                fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
                for fd in (0, 1, 2):
                    os.dup2(self.slave, fd)
                if stdout is not None:
                    os.dup2(stdout, 1)
                # The test runner may have left signals ignored; the program must see them.
                for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
                    signal.signal(signum, signal.SIG_DFL)
                os.chdir(cwd)
                os.execve(BINARY, [BINARY], env)
            finally:
                os._exit(127)
        # The parent keeps the slave open, so its settings can be read after the child died.
        self.deadline = time.monotonic() + RUN_TIMEOUT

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


class OnATerminal(DialogueTestCase):

    def start(self, stdout=None):
        terminal = Terminal(self.environment(), self.root, stdout)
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
        shown += on_screen("\n")  # the program's own line feed for the unechoed one

        for name in QUESTIONS[QUESTIONS.index("token") + 1:]:
            shown += on_screen(question(name, self.titles))
            self.assertEqual(shown, terminal.read_until(len(shown)))
            self.assertTrue(echo_is_on(terminal.slave))
            terminal.type(answers[name].encode() + b"\n")
            shown += answers[name].encode() + b"\r\n"
        shown += on_screen(success())

        status = terminal.wait()
        self.assertEqual(shown, terminal.screen)
        self.assertNotIn(answers["token"].encode(), terminal.screen)
        self.assertTrue(os.WIFEXITED(status))
        self.assertEqual(0, os.WEXITSTATUS(status))
        self.assertTrue(echo_is_on(terminal.slave))
        self.assertEqual(self.expected_file(), self.read_config())

    def test_a_signal_at_the_token_question_restores_echo_and_ends_the_program(self):
        cases = [
            ("Ctrl-C", lambda t: t.type(CTRL_C), signal.SIGINT),
            ("SIGTERM", lambda t: os.kill(t.pid, signal.SIGTERM), signal.SIGTERM),
            ("SIGHUP", lambda t: os.kill(t.pid, signal.SIGHUP), signal.SIGHUP),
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
                self.assertTrue(terminal.screen.startswith(shown))
                self.assertNotIn(b"half-typed", terminal.screen)
                self.assertFalse(os.path.exists(self.config_file))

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
