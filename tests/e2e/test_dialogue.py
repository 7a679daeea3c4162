"""The manual setup dialogue from the first question to the stored file, run on a pipe."""

import os
import re
import stat
import subprocess

from dialogue import (BINARY, DOMAIN_ERROR, HOST, INSTANCE_FAILURE, INSTITUTION,
                      INSTITUTION_FAILURE, LEDGERA_ERROR, MAIL_FAILURE, MEDIA_FAILURE,
                      METADATA_FAILURE, NEGATIVE_ID_ERROR, NO_INSTITUTION_ERROR, NOT_A_NUMBER,
                      PARSER_ERROR, PARSER_FAILURE, PUBLISH_FAILURE, QUESTIONS, RUN_TIMEOUT,
                      TOKEN_FAILURE, USERNAME_FAILURE, DialogueTestCase, error_block,
                      failure, input_failed, main, not_utf8_error, question,
                      restore_shell_signals, store_failed, success, welcome)
from store_fixture import can_use_strace


class ManualSetup(DialogueTestCase):

    def test_good_answers_are_stored_after_four_probes(self):
        stdin, expected = self.dialogue()
        run = self.run_program(stdin)
        self.assertEqual(expected + success(), run.stdout)
        self.assertEqual("", run.stderr)
        self.assertEqual(0, run.returncode)
        self.assertEqual(self.expected_file(), self.read_config())
        self.assertEqual(0o600, stat.S_IMODE(os.stat(self.config_file).st_mode))
        self.assertEqual(0o700, stat.S_IMODE(os.stat(os.path.dirname(self.config_file)).st_mode))
        ledgera = (HOST, "/ledgera")
        institution = (HOST, f"/institution/{INSTITUTION}")
        self.assertEqual([ledgera, institution, ledgera, institution], run.requests)

    def test_refused_answers_are_asked_again(self):
        missing = os.path.join(self.root, "missing")
        a_file = os.path.join(self.root, "a-file")
        with open(a_file, "w", encoding="utf-8"):
            pass
        long_name = "n" * 100_000
        # A host whose every page redirects to a path with a backslash, shown as it came.
        self.instance.set_route("loop.tessaral.org", "*", status=302, location="/a\\b")
        cases = [
            ("instance without scheme", "instance",
             [(HOST, failure(INSTANCE_FAILURE) + error_block(DOMAIN_ERROR))], {}, {}),
            ("instance without ledgera, then http and a path",  "instance",
             [("https://unknown.tessaral.org",
               failure(INSTANCE_FAILURE) + error_block(LEDGERA_ERROR))],
             {"instance": f"http://{HOST}/some/path?x=1"}, {}),
            ("instance whose redirects never end", "instance",
             [("https://loop.tessaral.org", failure(INSTANCE_FAILURE)
               + error_block("GET /a\\b: stopped after 10 redirects"))], {}, {}),
            ("empty user name", "username", [("", failure(USERNAME_FAILURE))], {}, {}),
            ("user name of spaces", "username", [], {"username": "   "}, {"username": "   "}),
            ("long user name", "username", [], {"username": long_name},
             {"username": long_name}),
            ("institution ID not a number", "institution",
             [("abc", failure(NOT_A_NUMBER)), ("1 2", failure(NOT_A_NUMBER)),
              ("", failure(NOT_A_NUMBER)), ("0x2A", failure(NOT_A_NUMBER))], {}, {}),
            ("institution ID zero, negative or unknown", "institution",
             [("0", failure(INSTITUTION_FAILURE) + error_block(NEGATIVE_ID_ERROR)),
              ("-5", failure(INSTITUTION_FAILURE) + error_block(NEGATIVE_ID_ERROR)),
              ("7", failure(INSTITUTION_FAILURE) + error_block(NO_INSTITUTION_ERROR))], {}, {}),
            ("bad mail, then one with a display name", "mail",
             [("anna.museum.example",
               failure(MAIL_FAILURE) + error_block('missing "@" in address'))],
             {"mail": "Anna <anna@museum.example>"},
             {"mail": "Anna \\u003canna@museum.example\\u003e"}),
            ("empty token, then spaces", "token", [("", failure(TOKEN_FAILURE))],
             {"token": "  "}, {"token": "  "}),
            ("parser in the wrong case, empty, then with six bytes in front", "parser",
             [(self.titles[0].lower(), failure(PARSER_FAILURE) + error_block(PARSER_ERROR)),
              ("", failure(PARSER_FAILURE) + error_block(PARSER_ERROR))],
             {"parser": "abcdef" + self.titles[1]}, {"parser": self.titles[1]}),
            ("metadata folder missing or a file", "metadata",
             [(missing, failure(METADATA_FAILURE)
               + error_block(f"stat {missing}: no such file or directory")),
              (a_file, failure(METADATA_FAILURE)
               + error_block(f"The upload directory {a_file} is not a directory"))], {}, {}),
            ("media folder missing, then relative", "media",
             [(missing, failure(MEDIA_FAILURE)
               + error_block(f"stat {missing}: no such file or directory"))],
             {"media": "./media/"}, {}),
            ("publish answered with words and capitals", "publish",
             [("yes", failure(PUBLISH_FAILURE)), ("Y", failure(PUBLISH_FAILURE)),
              ("", failure(PUBLISH_FAILURE)), (" y", failure(PUBLISH_FAILURE))], {}, {}),
            ("publish refused", "publish", [], {"publish": "n"}, {"visible": "false"}),
        ]
        for name, asked, refused, answers, stored in cases:
            with self.subTest(name):
                if os.path.exists(self.config_file):
                    os.remove(self.config_file)
                stdin, expected = self.dialogue({asked: refused}, answers)
                run = self.run_program(stdin)
                self.assertEqual(expected + success(), run.stdout)
                self.assertEqual(0, run.returncode)
                self.assertEqual(self.expected_file(**stored), self.read_config())

    def test_institution_id_with_sign_or_leading_zeros_is_stored_as_the_number(self):
        for typed in ("+42", "0042", "+0042"):
            with self.subTest(typed):
                stdin, expected = self.dialogue(answers={"institution": typed})
                run = self.run_program(stdin)
                self.assertEqual(expected + success(), run.stdout)
                self.assertIn((HOST, "/institution/42"), run.requests)
                self.assertEqual(self.expected_file(), self.read_config())

    def test_a_location_that_cannot_work_fails_the_store_after_all_nine_answers(self):
        steering = os.path.join(self.root, "\x1b]0;owned\x07\x1b[2J")
        persian = os.path.join(self.root, "\u0645\u06cc\u200c\u0631\u0648\u0645")  # with ZWNJ
        a_file = os.path.join(self.root, "a-file")
        with open(a_file, "w", encoding="utf-8"):
            pass
        cases = [
            ("relative XDG_CONFIG_HOME", {"XDG_CONFIG_HOME": "config"},
             "path in $XDG_CONFIG_HOME is relative"),
            ("HOME unset", {"XDG_CONFIG_HOME": None, "HOME": None},
             "neither $XDG_CONFIG_HOME nor $HOME are defined"),
            ("HOME without .config", {"XDG_CONFIG_HOME": None},
             f"mkdir {self.home}/.config/tessaral-uploader: no such file or directory"),
            ("XDG_CONFIG_HOME a file", {"XDG_CONFIG_HOME": a_file},
             f"mkdir {a_file}/tessaral-uploader: not a directory"),
            ("a file where the folder goes", {"XDG_CONFIG_HOME": self.root},
             f"mkdir {self.root}/tessaral-uploader: file exists"),
            # The cause's path as every outside text is shown: printable names as typed.
            ("a backslash", {"XDG_CONFIG_HOME": self.root + "/a\\b"},
             f"mkdir {self.root}/a\\b/tessaral-uploader: no such file or directory"),
            ("a ZWNJ", {"XDG_CONFIG_HOME": persian},
             f"mkdir {persian}/tessaral-uploader: no such file or directory"),
            ("escape sequences", {"XDG_CONFIG_HOME": steering},
             f"mkdir {self.root}/\\x1B]0;owned\\x07\\x1B[2J/tessaral-uploader: "
             "no such file or directory"),
            ("bytes that are not UTF-8, and a backslash", {"XDG_CONFIG_HOME": self.root + "/M\udcfc\\"},
             f"mkdir {self.root}/M\\xFC\\x5C/tessaral-uploader: no such file or directory"),
        ]
        with open(os.path.join(self.root, "tessaral-uploader"), "w", encoding="utf-8"):
            pass
        for name, env, reason in cases:
            with self.subTest(name):
                stdin, expected = self.dialogue()
                run = self.run_program(stdin, **env)
                self.assertEqual(expected + store_failed(reason), run.stdout)
                self.assertEqual("", run.stderr)
                self.assertEqual(2, run.returncode)
                self.assertEqual([], os.listdir(self.home), "nothing is created")
                self.assertFalse(os.path.exists(self.config_file))

    def test_a_location_lost_during_the_questions_fails_the_store_at_the_end(self):
        # The configuration folder is removed while the questions are asked, and the store
        # finds it gone.
        stdin, expected = self.dialogue()
        program = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=self.environment(), cwd=self.root,
                                   preexec_fn=restore_shell_signals)
        try:
            first = (welcome() + question("instance", self.titles)).encode()
            shown = b""
            while len(shown) < len(first):
                piece = os.read(program.stdout.fileno(), len(first) - len(shown))
                if not piece:
                    break
                shown += piece
            os.rmdir(self.config_home)
            out, err = program.communicate(stdin.encode(), timeout=RUN_TIMEOUT)
        finally:
            program.kill()
            program.wait()
        reason = f"mkdir {self.config_home}/tessaral-uploader: no such file or directory"
        self.assertEqual(expected + store_failed(reason), (shown + out).decode())
        self.assertEqual(b"", err)
        self.assertEqual(2, program.returncode)

    def test_output_nobody_reads_any_more_does_not_end_the_dialogue(self):
        # As in `... | tessaral-uploader | head -c 100`: the reader takes 100 bytes and goes
        # before the first answer comes, so every later question is written to a closed pipe.
        stdin, _ = self.dialogue()
        program = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=self.environment(), cwd=self.root,
                                   preexec_fn=restore_shell_signals)
        try:
            head = program.stdout.read(100)
            program.stdout.close()
            program.stdin.write(stdin.encode())
            program.stdin.close()
            stderr = program.stderr.read()
            returncode = program.wait(timeout=RUN_TIMEOUT)
        finally:
            program.kill()
            program.wait()
        self.assertEqual(welcome().encode()[:100], head)
        self.assertEqual(b"", stderr)
        self.assertEqual(0, returncode)
        self.assertEqual(self.expected_file(), self.read_config())


class OneWritePerLine(DialogueTestCase):
    """Whoever reads the output as it comes (a program at the other end of a pipe, a terminal)
    gets every line whole: its text and line feed in one write."""

    def traced_run(self, stdin):
        """Runs the program under strace and returns the run and the bytes of each of its writes
        to standard output and error, in order, as (descriptor, length). Only the lengths are
        taken: an ordinary user's strace cannot read the memory of a program that is not
        dumpable, so it shows no written bytes."""
        usable, why = can_use_strace()
        if not usable:
            self.skipTest(why)
        trace = os.path.join(self.root, "trace")
        # LeakSanitizer cannot run under a tracer; the sanitizer build's other runs look for leaks.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        done = subprocess.run(["strace", "-qq", "-o", trace, "-e", "trace=write,writev", "--",
                               BINARY], input=stdin.encode(errors="surrogateescape"),
                              capture_output=True, env=self.environment(ASAN_OPTIONS=asan),
                              cwd=self.root,
                              timeout=RUN_TIMEOUT, check=False)
        with open(trace, encoding="utf-8", errors="replace") as f:
            return done, [(int(fd), int(length)) for fd, length
                          in re.findall(r"^writev?\(([12]), .*\)\s+= (\d+)$", f.read(), re.M)]

    def test_no_line_is_written_apart_from_its_line_feed(self):
        stdin, expected = self.dialogue({
            "instance": [(HOST, failure(INSTANCE_FAILURE) + error_block(DOMAIN_ERROR))],
            "institution": [("abc", failure(NOT_A_NUMBER))],
            "mail": [("b\udcfcro@museum.example",
                      failure(MAIL_FAILURE) + error_block(not_utf8_error("b\udcfc", 1)))]})
        cases = [
            # name, input, standard output, standard error
            ("a whole setup with refusals", stdin, expected + success(), ""),
            ("input that ends", "", welcome() + question("instance", self.titles)
             + input_failed(), "EOF\n"),
        ]
        for name, typed, out, err in cases:
            with self.subTest(name):
                done, writes = self.traced_run(typed)
                self.assertEqual((out.encode(errors="surrogateescape"), err.encode()),
                                 (done.stdout, done.stderr))
                for fd, shown in ((1, done.stdout), (2, done.stderr)):
                    pieces, at = [], 0
                    for length in [length for to, length in writes if to == fd]:
                        pieces.append(shown[at:at + length])
                        at += length
                    self.assertEqual(shown, b"".join(pieces))
                    self.assertEqual([], [piece for piece in pieces if not piece.endswith(b"\n")])


if __name__ == "__main__":
    main()
