"""Standard input left non-blocking by whoever started the program: each answer is waited for.

A pipe whose answers arrive a moment after each question: the program waits for each answer as
on any other input."""

import os
import select
import subprocess
import time

from dialogue import (BINARY, QUESTIONS, RUN_TIMEOUT, DialogueTestCase, main, question, success,
                      welcome)
from processes import NEEDS_ROOT, can_watch_programs, waits_on_standard_input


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
            while not waits_on_standard_input(child.pid) and child.poll() is None:
                self.assertLess(time.monotonic(), deadline, "the program did not wait")
                time.sleep(0.001)
            if child.poll() is not None:
                break
            os.write(write_end, answers[name].encode() + b"\n")
        os.close(write_end)
        rest, errors = child.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual(b"", errors)
        self.assertEqual(expected + success().encode(), shown + rest)
        self.assertEqual(0, child.returncode)
        self.assertEqual(self.expected_file(), self.read_config())


if __name__ == "__main__":
    main()
