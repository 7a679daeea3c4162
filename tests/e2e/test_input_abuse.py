"""Answers no person would type: NUL bytes, invalid UTF-8 and terminal escape sequences in every
answer, an answer of 100 MB, and a hundred thousand refused answers in a row."""

import json
import os
import re
import subprocess
import sys
import tempfile

from dialogue import (BINARY, INSTANCE, INSTANCE_FAILURE, MAIL_FAILURE, MEDIA_FAILURE,
                      METADATA_FAILURE, NOT_A_NUMBER, PARSER_ERROR, PARSER_FAILURE,
                      PUBLISH_FAILURE, RUN_TIMEOUT, DialogueTestCase, error_block, failure, main,
                      success)

# Invalid UTF-8 is written with surrogate escapes ("\udcff" is the byte 0xFF), so that answers
# and output can be handled as text and turned back into exactly these bytes.
NUL = "\x00"
BAD_UTF8 = "\udcff\udcfe\udcc3("  # FF FE, then C3 cut short by "("
CLEAR_SCREEN = "\x1b[2J"
OSC_TITLE = "\x1b]0;owned\x07"
OSC_LINK = "\x1b]8;;https://evil.example/\x1b\\"
EVERYTHING = CLEAR_SCREEN + NUL + BAD_UTF8 + OSC_TITLE + OSC_LINK
# The same as JSON string content: controls as \u00xx, each invalid byte as \ufffd.
EVERYTHING_IN_JSON = ("\\u001b[2J\\u0000\\ufffd\\ufffd\\ufffd(\\u001b]0;owned\\u0007"
                      "\\u001b]8;;https://evil.example/\\u001b\\\\")

# Stands for a validator's error whose wording is the parser's own, in an expected transcript.
ANY_ERROR = "<<any one-line error>>"

HUGE_ANSWER_BYTES = 100 * 1000 * 1000
FEW_REFUSALS = 10_000
MANY_REFUSALS = 100_000
RSS_SLACK_KB = 2 * 1024

# Runs the program and writes its peak resident memory (kB) to the file named first. A child's
# peak counts the memory of the process it was forked from, so the program is forked from this
# small, fresh interpreter rather than from the test, whose size varies.
MEASURE_PEAK = """
import os, sys
peak_file, program = sys.argv[1], sys.argv[2]
pid = os.fork()
if pid == 0:
    try:
        os.execv(program, [program])
    finally:
        os._exit(127)
_, status, usage = os.wait4(pid, 0)
with open(peak_file, "w") as f:
    f.write(str(usage.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status))
"""
LONG_RUN_TIMEOUT = 600


def without_quarantine():
    """ASAN_OPTIONS for a build with AddressSanitizer (ignored by others): freed memory is
    otherwise held back in a quarantine of up to 256 MB, which would look like growth."""
    given = os.environ.get("ASAN_OPTIONS", "")
    return ":".join(filter(None, [given, "quarantine_size_mb=0",
                                  "thread_local_quarantine_size_kb=0"]))


def as_bytes(text):
    return text.encode("utf-8", errors="surrogateescape")


class InputAbuse(DialogueTestCase):

    def assert_transcript(self, expected, actual):
        """Compares a transcript in which ANY_ERROR may stand for any one line."""
        pattern = re.escape(expected).replace(re.escape(ANY_ERROR), "[^\n]+")
        if re.fullmatch(pattern, actual) is None:
            self.assertEqual(expected, actual)  # shows where they part

    def test_control_bytes_invalid_utf8_and_escapes_in_every_answer(self):
        title = self.titles[0]
        refusals = {
            "instance": [
                (INSTANCE + NUL, failure(INSTANCE_FAILURE) + error_block(ANY_ERROR)),
                (CLEAR_SCREEN + INSTANCE, failure(INSTANCE_FAILURE) + error_block(ANY_ERROR)),
                (INSTANCE + "/" + OSC_TITLE, failure(INSTANCE_FAILURE) + error_block(ANY_ERROR)),
                ("https://" + BAD_UTF8[:2] + ".tessaral.org",
                 failure(INSTANCE_FAILURE) + error_block(ANY_ERROR)),
            ],
            "institution": [(a, failure(NOT_A_NUMBER))
                            for a in ("42" + NUL, CLEAR_SCREEN + "42", "4" + BAD_UTF8[0] + "2")],
            "mail": [(a, failure(MAIL_FAILURE) + error_block(ANY_ERROR))
                     for a in ("anna" + NUL + "@museum.example",
                               "anna@museum.example" + CLEAR_SCREEN,
                               BAD_UTF8[:2] + "@museum.example",
                               "anna" + OSC_TITLE + "@museum.example")],
            "parser": [(a, failure(PARSER_FAILURE) + error_block(PARSER_ERROR))
                       for a in (title + NUL, CLEAR_SCREEN + title, BAD_UTF8 + title)],
            "metadata": [
                (self.metadata + NUL + "x", failure(METADATA_FAILURE) + error_block(ANY_ERROR)),
                (CLEAR_SCREEN, failure(METADATA_FAILURE)
                 + error_block(f"stat {CLEAR_SCREEN}: no such file or directory")),
            ],
            "media": [
                (self.media + NUL, failure(MEDIA_FAILURE) + error_block(ANY_ERROR)),
                (BAD_UTF8, failure(MEDIA_FAILURE)
                 + error_block(f"stat {BAD_UTF8}: no such file or directory")),
            ],
            "publish": [(a, failure(PUBLISH_FAILURE))
                        for a in ("y" + NUL, CLEAR_SCREEN + "y", BAD_UTF8[0] + "y", "y" + OSC_TITLE)],
        }
        answers = {
            # A path after the host is dropped, whatever it holds.
            "instance": INSTANCE + "/" + BAD_UTF8,
            "username": EVERYTHING,
            "token": OSC_LINK + NUL + BAD_UTF8,
            # Six bytes of any kind in front of a title are dropped.
            "parser": CLEAR_SCREEN + NUL + BAD_UTF8[0] + title,
        }
        stdin, expected = self.dialogue(refusals, answers)
        run = self.run_program(as_bytes(stdin))
        self.assert_transcript(expected + success(), run.stdout)
        self.assertEqual("", run.stderr)
        self.assertEqual(0, run.returncode)

        with open(self.config_file, "rb") as f:
            stored = f.read()
        self.assertEqual(
            self.expected_file(username=EVERYTHING_IN_JSON,
                               token="\\u001b]8;;https://evil.example/\\u001b\\\\\\u0000"
                                     "\\ufffd\\ufffd\\ufffd("),
            stored.decode("utf-8"))
        self.assertFalse(any(byte < 0x20 for byte in stored), "no raw control byte in the file")
        values = json.loads(stored)
        self.assertEqual(CLEAR_SCREEN + NUL + "\ufffd\ufffd\ufffd(" + OSC_TITLE + OSC_LINK,
                         values["username"])

    def test_an_answer_of_100_mb_is_stored_whole(self):
        # Multi-byte characters and a character the writer escapes, in every block.
        block = "Ärger&" + "u" * 94
        name = block * (HUGE_ANSWER_BYTES // len(as_bytes(block)))
        self.assertGreaterEqual(len(as_bytes(name)), HUGE_ANSWER_BYTES - len(as_bytes(block)))
        stdin, expected = self.dialogue(answers={"username": name})
        del name
        run = self.run_program(stdin)
        del stdin
        self.assertEqual(0, run.returncode, run.stderr)
        self.assertEqual("", run.stderr)
        self.assertEqual(expected + success(), run.stdout)
        del run, expected
        stored_name = (block * (HUGE_ANSWER_BYTES // len(as_bytes(block)))).replace(
            "&", "\\u0026")
        wanted = as_bytes(self.expected_file(username=stored_name))
        self.assertEqual(len(wanted), os.path.getsize(self.config_file))
        with open(self.config_file, "rb") as f:
            self.assertTrue(f.read() == wanted, "the stored file differs from the expected one")

    def run_with_refusals(self, count):
        """Answers the last question `count` times with "yes", then "y". Returns the peak
        resident memory of the program in kB."""
        stdin, expected = self.dialogue({"publish": [("yes", failure(PUBLISH_FAILURE))] * count})
        peak_file = os.path.join(self.root, "peak")
        with tempfile.TemporaryFile() as given, tempfile.TemporaryFile() as shown:
            given.write(stdin.encode())
            given.seek(0)
            done = subprocess.run([sys.executable, "-S", "-c", MEASURE_PEAK, peak_file, BINARY],
                                  stdin=given, stdout=shown, stderr=subprocess.PIPE,
                                  env=self.environment(ASAN_OPTIONS=without_quarantine()),
                                  cwd=self.root, umask=0o022,
                                  timeout=LONG_RUN_TIMEOUT, check=False)
            self.assertEqual(0, done.returncode, done.stderr)
            shown.seek(0)
            self.assertTrue(shown.read().decode() == expected + success(),
                            f"the transcript of {count} refusals differs")
        self.assertEqual(self.expected_file(), self.read_config())
        os.remove(self.config_file)
        with open(peak_file, encoding="ascii") as f:
            return int(f.read())

    def test_memory_does_not_grow_with_the_number_of_refused_answers(self):
        few = self.run_with_refusals(FEW_REFUSALS)
        many = self.run_with_refusals(MANY_REFUSALS)
        print(f"\npeak resident memory: {few} kB after {FEW_REFUSALS} refusals, "
              f"{many} kB after {MANY_REFUSALS}")
        self.assertLessEqual(many, few + RSS_SLACK_KB,
                             f"{few} kB after {FEW_REFUSALS} refusals, {many} kB after "
                             f"{MANY_REFUSALS}")


if __name__ == "__main__":
    main()
