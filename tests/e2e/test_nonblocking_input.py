"""Standard input left non-blocking by whoever started the program: each answer is waited for.

A pipe whose answers arrive a moment after each question: the program waits for each answer as
on any other input, using no CPU time while it waits (a loop that retries the read would use all
of it, and fails here within a second)."""

import os
import select
import subprocess
import time

from dialogue import (BINARY, QUESTIONS, RUN_TIMEOUT, DialogueTestCase, main, question, success,
                      welcome)
from processes import NEEDS_ROOT, can_watch_programs, waits_on_standard_input


# CPU time that a program waiting for input cannot use while the test looks: a question's own
# work (a probe) takes a small part of it.
BUSY_CPU_SECONDS = 1.0
# How long each wait is watched.
WAIT_SECONDS = 0.1
TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """The CPU time the process has used, in user and system mode."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND


class NonBlockingInput(DialogueTestCase):

    def setUp(self):
        if not can_watch_programs():
            self.skipTest(NEEDS_ROOT)
        super().setUp()

    def test_each_answer_arriving_after_its_question_is_waited_for(self):
        read_end, write_end = os.pipe()
        os.set_blocking(read_end, False)
        child = subprocess.Popen([BINARY], stdin=read_end, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=self.environment(), cwd=self.root)
        os.close(read_end)
        self.addCleanup(child.stderr.close)
        self.addCleanup(child.stdout.close)
        shown = b""
        expected = welcome().encode()
        answers = self.good_answers()
        deadline = time.monotonic() + RUN_TIMEOUT
        for name in QUESTIONS:
            expected += question(name, self.titles).encode()
            while len(shown) < len(expected) and select.select([child.stdout], [], [],
                                                               deadline - time.monotonic())[0]:
                chunk = os.read(child.stdout.fileno(), 65536)
                if not chunk:
                    break
                shown += chunk
            self.assertEqual(expected, shown)
            # The answer comes only once the program has found none and waits.
            used_before = cpu_seconds(child.pid)
            while not waits_on_standard_input(child.pid) and child.poll() is None:
                self.assertLess(cpu_seconds(child.pid) - used_before, BUSY_CPU_SECONDS,
                                "the program spins instead of waiting")
                time.sleep(0.001)
            if child.poll() is not None:
                break
            # While it waits, it uses no CPU time.
            used_before = cpu_seconds(child.pid)
            time.sleep(WAIT_SECONDS)
            self.assertLess(cpu_seconds(child.pid) - used_before, WAIT_SECONDS / 2,
                            "the program spins while it waits")
            os.write(write_end, answers[name].encode() + b"\n")
        os.close(write_end)
        rest, errors = child.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual(b"", errors)
        self.assertEqual(expected + success().encode(), shown + rest)
        self.assertEqual(0, child.returncode)
        self.assertEqual(self.expected_file(), self.read_config())


if __name__ == "__main__":
    main()
