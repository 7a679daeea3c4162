"""No core file of the program, which holds the token in memory.

It makes itself non-dumpable and sets its core limit to 0 before it reads the first answer, whatever
limit it was started with. Both are seen from outside in /proc; and a signal that dumps core by
default, after the token, dumps none, which the kernel reports in the wait status whatever the core
pattern says."""

import os
import resource
import select
import shutil
import signal
import subprocess
import sys
import time

from dialogue import (BINARY, RUN_TIMEOUT, DialogueTestCase, main, question_instance,
                      restore_shell_signals, welcome)

NOBODY = 65534


def unlimited_cores():
    """In a child about to run the program: `ulimit -c unlimited` in a shell."""
    restore_shell_signals()
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def unlimited_cores_as_nobody():
    unlimited_cores()
    os.setgroups([])
    os.setresgid(NOBODY, NOBODY, NOBODY)
    os.setresuid(NOBODY, NOBODY, NOBODY)


def core_limit(pid):
    """The soft and hard core limit of a process, as /proc shows them."""
    with open(f"/proc/{pid}/limits", encoding="ascii") as f:
        for entry in f:
            if entry.startswith("Max core file size"):
                return tuple(entry.split()[4:6])
    raise AssertionError(f"/proc/{pid}/limits shows no core limit")


def real_user(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for entry in f:
            if entry.startswith("Uid:"):
                return int(entry.split()[1])
    raise AssertionError(f"/proc/{pid}/status shows no user")


class CoreFiles(DialogueTestCase):

    def start(self, preexec_fn, program=BINARY, *args):
        """The program with its answers through a pipe that stays open, so that it waits at the
        question after the last answer given."""
        child = subprocess.Popen([program, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=self.environment(), cwd=self.root,
                                 preexec_fn=preexec_fn)
        self.addCleanup(self.stop, child)
        return child

    @staticmethod
    def stop(child):
        if child.poll() is None:
            child.kill()
            child.wait()
        for stream in (child.stdin, child.stdout, child.stderr):
            stream.close()

    @staticmethod
    def read_until(child, expected):
        """Waits until the program has printed `expected`."""
        shown = b""
        deadline = time.monotonic() + RUN_TIMEOUT
        while len(shown) < len(expected):
            ready, _, _ = select.select([child.stdout], [], [], deadline - time.monotonic())
            chunk = os.read(child.stdout.fileno(), 65536) if ready else b""
            if not chunk:
                raise AssertionError(f"the program printed {shown!r}, then nothing more")
            shown += chunk
        if shown != expected:
            raise AssertionError(f"the program printed {shown!r}, not {expected!r}")

    def test_the_program_is_not_dumpable_and_has_no_core_limit_before_the_first_answer(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to run the program as another user")
        # As a user with `ulimit -c unlimited`: the files in the process's folder in /proc belong
        # to root, which the kernel does for a process that is not dumpable, and its core limit
        # is 0.
        os.chmod(self.root, 0o755)
        program = os.path.join(self.root, "tessaral-uploader")
        shutil.copy(BINARY, program)
        os.chmod(program, 0o755)
        child = self.start(unlimited_cores_as_nobody, program)
        self.read_until(child, (welcome() + question_instance()).encode())
        self.assertEqual(NOBODY, real_user(child.pid))
        self.assertEqual(0, os.stat(f"/proc/{child.pid}/environ").st_uid)
        self.assertEqual(("0", "0"), core_limit(child.pid))

    def test_a_signal_that_dumps_core_after_the_token_dumps_none(self):
        # The same signal ending a program that does nothing about cores, started the same way,
        # does dump one here; otherwise this system shows nothing.
        control = self.start(unlimited_cores, sys.executable, "-c", "import os; os.abort()")
        if not os.WCOREDUMP(self.wait_status(control)):
            with open("/proc/sys/kernel/core_pattern", encoding="utf-8") as f:
                pattern = f.read().strip()
            self.skipTest(f"this system dumps no core (core pattern {pattern!r})")
        for name in os.listdir(self.root):
            if name.startswith("core"):
                os.remove(os.path.join(self.root, name))
        stdin, expected = self.dialogue(until="parser")
        for signum in (signal.SIGQUIT, signal.SIGABRT):
            with self.subTest(signal.Signals(signum).name):
                before = set(os.listdir(self.root))
                child = self.start(unlimited_cores)
                child.stdin.write(stdin.encode())
                child.stdin.flush()
                self.read_until(child, expected.encode())
                child.send_signal(signum)
                status = self.wait_status(child)
                self.assertTrue(os.WIFSIGNALED(status), f"wait status {status}")
                self.assertEqual(signum, os.WTERMSIG(status))
                self.assertFalse(os.WCOREDUMP(status), "the kernel dumped core")
                self.assertEqual(before, set(os.listdir(self.root)))

    @staticmethod
    def wait_status(child):
        """The wait status itself, which tells whether the kernel dumped core."""
        _, status = os.waitpid(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        return status


if __name__ == "__main__":
    main()
