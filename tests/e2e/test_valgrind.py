"""A whole run with good answers under Valgrind's memcheck: no memory error and no definite leak.

Blocks that libcurl and OpenSSL keep until the process ends ("still reachable") do not count."""

import os
import re
import shutil
import subprocess

from dialogue import BINARY, DialogueTestCase, built_with_address_sanitizer, main, success

VALGRIND_TIMEOUT = 600  # seconds; TLS under memcheck is slow, and CI runs tests in parallel
FAILED_UNDER_VALGRIND = 99


def skip_reason():
    if shutil.which("valgrind") is None:
        return "valgrind is not installed"
    if built_with_address_sanitizer(BINARY):
        return "the program is built with AddressSanitizer, which Valgrind cannot run"
    return None


class UnderValgrind(DialogueTestCase):

    def setUp(self):
        reason = skip_reason()
        if reason is not None:
            self.skipTest(reason)
        super().setUp()

    def test_a_good_run_has_no_memory_error_and_no_definite_leak(self):
        stdin, expected = self.dialogue()
        log = os.path.join(self.root, "memcheck.log")
        done = subprocess.run(
            ["valgrind", "--tool=memcheck", "--leak-check=full",
             "--errors-for-leak-kinds=definite", f"--error-exitcode={FAILED_UNDER_VALGRIND}",
             f"--log-file={log}", BINARY],
            input=stdin.encode(), capture_output=True, env=self.environment(), cwd=self.root,
            umask=0o022, timeout=VALGRIND_TIMEOUT, check=False)
        with open(log, encoding="utf-8", errors="replace") as f:
            report = f.read()
        self.assertEqual(0, done.returncode, report)
        self.assertEqual(expected + success(), done.stdout.decode())
        self.assertEqual(b"", done.stderr)
        self.assertEqual(self.expected_file(), self.read_config())
        self.assertRegex(report, r"ERROR SUMMARY: 0 errors from 0 contexts")
        definitely = re.search(r"definitely lost: ([\d,]+) bytes", report)
        if definitely is not None:  # absent when nothing at all was left allocated
            self.assertEqual("0", definitely.group(1), report)


if __name__ == "__main__":
    main()
