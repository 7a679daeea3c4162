"""Answers no person would type.

NUL bytes, invalid UTF-8 and terminal escape sequences in every answer, an answer of 100 MB, and a
hundred thousand refused answers in a row."""

import json
import os
import re
import resource
import subprocess
import sys
import tempfile

from dialogue import (BINARY, INSTANCE, INSTANCE_FAILURE, MAIL_FAILURE, MEDIA_FAILURE,
                      METADATA_FAILURE, NOT_A_NUMBER, PARSER_ERROR, PARSER_FAILURE,
                      PUBLISH_FAILURE, RUN_TIMEOUT, DialogueTestCase, as_bytes,
                      built_with_address_sanitizer, error_block, failure, input_failed, main,
                      not_a_directory, not_utf8, not_utf8_error, question_publish, setup_failed,
                      stat_error, store_failed, success)

# Invalid UTF-8 is written with surrogate escapes ("\udcff" is the byte 0xFF), so that answers
# and output can be handled as text and turned back into exactly these bytes.
NUL = "\x00"
BAD_UTF8 = "\udcff\udcfe\udcc3("  # FF FE, then C3 cut short by "("
CLEAR_SCREEN = "\x1b[2J"
OSC_TITLE = "\x1b]0;owned\x07"
OSC_LINK = "\x1b]8;;https://evil.example/\x1b\\"
EVERYTHING = CLEAR_SCREEN + NUL + BAD_UTF8 + OSC_TITLE + OSC_LINK
EVERYTHING_VALID = CLEAR_SCREEN + NUL + OSC_TITLE + OSC_LINK
# The same as JSON string content: controls as \u00xx.
EVERYTHING_VALID_IN_JSON = ("\\u001b[2J\\u0000\\u001b]0;owned\\u0007"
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
import os, signal, sys
peak_file, program = sys.argv[1], sys.argv[2]
pid = os.fork()
if pid == 0:
    try:
        # Python ignores these; the program gets them as a shell leaves them.
        for signum in (signal.SIGPIPE, signal.SIGXFSZ):
            signal.signal(signum, signal.SIG_DFL)
        os.execv(program, [program])
    finally:
        os._exit(127)
_, status, usage = os.wait4(pid, 0)
with open(peak_file, "w") as f:
    f.write(str(usage.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status))
"""
LONG_RUN_TIMEOUT = 600
ADDRESS_SPACE_BYTES = 200_000 * 1024  # as `ulimit -v 200000` leaves it


def limit_address_space():
    """In the child about to run the program: the address space of `ulimit -v 200000`, and no
    core file should it still abort."""
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE_BYTES, ADDRESS_SPACE_BYTES))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def without_quarantine():
    """ASAN_OPTIONS for a build with AddressSanitizer (ignored by others): freed memory is
    otherwise held back in a quarantine of up to 256 MB, which would look like growth."""
    given = os.environ.get("ASAN_OPTIONS", "")
    return ":".join(filter(None, [given, "quarantine_size_mb=0",
                                  "thread_local_quarantine_size_kb=0"]))


class InputAbuse(DialogueTestCase):

    def assert_transcript(self, expected, actual):
        """Compares a transcript in which ANY_ERROR may stand for any one line."""
        pattern = re.escape(expected).replace(re.escape(ANY_ERROR), "[^\n]+")
        if re.fullmatch(pattern, actual) is None:
            self.assertEqual(expected, actual)  # shows where they part

    def test_control_bytes_invalid_utf8_and_escapes_in_every_answer(self):
        title = self.titles[0]
        escaped_file = os.path.join(self.root, "file" + OSC_TITLE + CLEAR_SCREEN)
        with open(escaped_file, "w", encoding="utf-8"):
            pass
        refusals = {
            "instance": [
                (INSTANCE + NUL, failure(INSTANCE_FAILURE) + error_block(ANY_ERROR)),
                (CLEAR_SCREEN + INSTANCE, failure(INSTANCE_FAILURE) + error_block(ANY_ERROR)),
                (INSTANCE + "/" + OSC_TITLE, failure(INSTANCE_FAILURE) + error_block(ANY_ERROR)),
                # Bytes that are not UTF-8 meet the link's own checks.
                ("https://" + BAD_UTF8[:2] + ".tessaral.org",
                 failure(INSTANCE_FAILURE) + error_block(ANY_ERROR)),
            ],
            "username": [(EVERYTHING, not_utf8(EVERYTHING))],
            "institution": [("42" + NUL, failure(NOT_A_NUMBER)),
                            (CLEAR_SCREEN + "42", failure(NOT_A_NUMBER)),
                            ("4" + BAD_UTF8[0] + "2", failure(NOT_A_NUMBER))],
            "mail": [(a, failure(MAIL_FAILURE) + error_block(ANY_ERROR))
                     for a in ("anna" + NUL + "@museum.example",
                               "anna@museum.example" + CLEAR_SCREEN,
                               "anna" + OSC_TITLE + "@museum.example")]
                    + [(BAD_UTF8[:2] + "@museum.example",
                        failure(MAIL_FAILURE) + error_block(not_utf8_error(BAD_UTF8)))],
            "token": [(OSC_LINK + NUL + BAD_UTF8,
                       not_utf8(OSC_LINK + NUL + BAD_UTF8, hidden=True))],
            "parser": [(a, failure(PARSER_FAILURE) + error_block(PARSER_ERROR))
                       for a in (title + NUL, CLEAR_SCREEN + title)]
                      + [(BAD_UTF8 + title, failure(PARSER_FAILURE) + error_block(PARSER_ERROR))],
            # A folder answer is shown in its error as every outside text is: escaped.
            "metadata": [
                (self.metadata + NUL + "x", failure(METADATA_FAILURE)
                 + error_block(stat_error(self.metadata + NUL + "x", "invalid argument"))),
                (CLEAR_SCREEN, failure(METADATA_FAILURE)
                 + error_block(stat_error(CLEAR_SCREEN, "no such file or directory"))),
                (escaped_file, failure(METADATA_FAILURE)
                 + error_block(not_a_directory(escaped_file))),
            ],
            "media": [
                (self.media + NUL, failure(MEDIA_FAILURE)
                 + error_block(stat_error(self.media + NUL, "invalid argument"))),
                (OSC_LINK + "/", failure(MEDIA_FAILURE)
                 + error_block(stat_error(OSC_LINK + "/", "no such file or directory"))),
                (escaped_file + "/", failure(MEDIA_FAILURE)
                 + error_block(stat_error(escaped_file + "/", "not a directory"))),
                (BAD_UTF8, failure(MEDIA_FAILURE) + error_block(not_utf8_error(BAD_UTF8))),
            ],
            "publish": [(a, failure(PUBLISH_FAILURE))
                        for a in ("y" + NUL, CLEAR_SCREEN + "y", "y" + OSC_TITLE)]
                       + [(BAD_UTF8[0] + "y", failure(PUBLISH_FAILURE))],
        }
        answers = {
            # A path after the host is dropped, whatever bytes it holds.
            "instance": INSTANCE + "/M\u00fcller%00" + BAD_UTF8,
            "username": EVERYTHING_VALID,
            "token": OSC_LINK + NUL,
            # Six bytes of any kind in front of a title are dropped.
            "parser": CLEAR_SCREEN + BAD_UTF8[:2] + title,
        }
        stdin, expected = self.dialogue(refusals, answers)
        run = self.run_program(as_bytes(stdin))
        self.assert_transcript(expected + success(), run.stdout)
        self.assertEqual("", run.stderr)
        self.assertEqual(0, run.returncode)
        shown = as_bytes(run.stdout)
        self.assertTrue(all(0x20 <= byte < 0x7F or byte == 0x0A for byte in shown),
                        "every outside byte the dialogue shows is escaped")

        with open(self.config_file, "rb") as f:
            stored = f.read()
        self.assertEqual(
            self.expected_file(username=EVERYTHING_VALID_IN_JSON,
                               token="\\u001b]8;;https://evil.example/\\u001b\\\\\\u0000"),
            stored.decode("utf-8"))
        self.assertFalse(any(byte < 0x20 for byte in stored), "no raw control byte in the file")
        self.assertEqual(EVERYTHING_VALID, json.loads(stored)["username"])

    def test_error_lines_show_printable_names_as_typed_and_escape_the_rest(self):
        # Regular files given as the metadata folder; each is named in the specified error.
        cases = [
            # name, file name, as the error shows it
            ("backslashes", "a\\b\\", "a\\b\\"),
            ("a backslash that looks like an escape", "a\\x41", "a\\x5Cx41"),
            ("ZWNJ in a Persian word", "\u0645\u06cc\u200c\u0631\u0648\u0645", None),
            ("ZWJ in a Devanagari conjunct", "\u0915\u200d\u0937", None),
            ("ZWJ in an emoji sequence", "\U0001f469\u200d\U0001f52c", None),
            ("WORD JOINER", "a\u2060b", None),
            ("a variation selector", "\u2764\ufe0f", None),
            ("a C0 control, with a backslash", "a\x1b[2J\\", "a\\x1B[2J\\x5C"),
            ("DEL", "a\x7f", "a\\x7F"),
            ("a C1 control", "a\u009b", "a\\xC2\\x9B"),
            ("ARABIC LETTER MARK", "a\u061c", "a\\xD8\\x9C"),
            ("a right-to-left mark", "a\u200f", "a\\xE2\\x80\\x8F"),
            ("a right-to-left override", "a\u202e", "a\\xE2\\x80\\xAE"),
            ("an isolate", "a\u2066", "a\\xE2\\x81\\xA6"),
            ("a line separator", "a\u2028", "a\\xE2\\x80\\xA8"),
            ("a zero-width space", "a\u200b", "a\\xE2\\x80\\x8B"),
            ("an invisible operator", "a\u2062", "a\\xE2\\x81\\xA2"),
            ("a deprecated format character", "a\u206e", "a\\xE2\\x81\\xAE"),
            ("the byte order mark", "a\ufeff", "a\\xEF\\xBB\\xBF"),
            ("an interlinear annotation mark", "a\ufff9", "a\\xEF\\xBF\\xB9"),
            ("a tag", "a\U000e0041", "a\\xF3\\xA0\\x81\\x81"),
        ]
        refusals = []
        for _, file_name, shown in cases:
            path = os.path.join(self.root, file_name)
            with open(path, "w", encoding="utf-8"):
                pass
            error = ("The upload directory " + os.path.join(self.root, shown or file_name)
                     + " is not a directory")
            refusals.append((path, failure(METADATA_FAILURE) + error_block(error)))
        stdin, expected = self.dialogue({"metadata": refusals})
        run = self.run_program(stdin)
        self.assertEqual(expected + success(), run.stdout)
        self.assertEqual(0, run.returncode)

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

    def test_running_out_of_memory_ends_with_an_error_line_not_an_abort(self):
        if built_with_address_sanitizer(BINARY):
            self.skipTest("AddressSanitizer needs more address space than the limit leaves")
        with self.subTest("an answer too large to be read"):
            typed = INSTANCE + "\n" + "u" * (3 * HUGE_ANSWER_BYTES) + "\n"
            _, asked = self.dialogue(until="username")
            run = self.run_program(typed, preexec_fn=limit_address_space)
            self.assertEqual(asked + input_failed(), run.stdout)
            self.assertEqual("out of memory\n", run.stderr)
            self.assertEqual(2, run.returncode, "an ordinary end, not an abort")
            self.assertFalse(os.path.exists(self.config_file))
        with self.subTest("an answer whose error is too large to be made"):
            # 30 MB are read, but their error, each byte escaped in four, does not fit (from
            # about 20 MB); a validator's error is then the end, since no answer fares better.
            stdin, expected = self.dialogue(answers={"media": "\x01" * (30 * 1000 * 1000)},
                                            until="publish")
            run = self.run_program(stdin, preexec_fn=limit_address_space)
            self.assertEqual(expected[:-len(question_publish())] + setup_failed("out of memory"),
                             run.stdout)
            self.assertEqual("", run.stderr)
            self.assertEqual(2, run.returncode, "an ordinary end, not an abort")
            self.assertFalse(os.path.exists(self.config_file))
        with self.subTest("an answer too large to be stored"):
            # 20 MB of control bytes are read with room to spare (a line may take twice its
            # size while it grows), but their encoding, each byte written as six, does not fit
            # beside the answer and its copies: far apart, whatever the reads' sizes.
            stdin, expected = self.dialogue(answers={"username": "\x01" * (20 * 1000 * 1000)})
            run = self.run_program(stdin, preexec_fn=limit_address_space)
            self.assertEqual(expected + store_failed("out of memory"), run.stdout)
            self.assertEqual("", run.stderr)
            self.assertEqual(2, run.returncode, "an ordinary end, not an abort")
            self.assertFalse(os.path.exists(self.config_file))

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
