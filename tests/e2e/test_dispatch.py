"""Which command lines start the setup and which end at once."""

import glob
import os
import re
import unittest

from dialogue import INSTANCE, DialogueTestCase, main, success

SETUP = "setup"
NOTHING = "nothing"
# libcurl and the TLS libraries it brings; none of them is needed before the first probe.
CURL_AND_TLS = ("libcurl", "libssl", "libcrypto", "libgnutls")


class Dispatch(DialogueTestCase):

    def test_switches_pick_the_setup_or_an_immediate_end(self):
        # Each run gets all nine good answers, so a setup that should not have run shows up in
        # the output, the request log and the file.
        cases = [
            ("no arguments", [], None, SETUP),
            ("an argument that is no switch", ["upload"], None, SETUP),
            ("--run-manual-setup", ["--run-manual-setup"], None, SETUP),
            ("--run-manual-setup twice", ["--run-manual-setup", "--run-manual-setup"], None,
             SETUP),
            ("--upload with --run-manual-setup", ["--upload", "--run-manual-setup"], None, SETUP),
            ("--set-additional-setting after --run-manual-setup",
             ["--run-manual-setup", "x", "--set-additional-setting"], None, SETUP),
            ("--Upload in another case", ["--Upload"], None, SETUP),
            ("--upload with a value", ["--upload=now"], None, SETUP),
            ("--up abbreviated", ["--up"], None, SETUP),
            ("--help", ["--help"], None, NOTHING),
            ("--upload", ["--upload"], None, NOTHING),
            ("--set-additional-setting", ["--set-additional-setting"], None, NOTHING),
            ("--run-manual-setup with --help", ["--run-manual-setup", "--help"], None, NOTHING),
            ("--upload among other arguments", ["a", "--upload", "b"], None, NOTHING),
            ("--set-additional-setting with --upload", ["--set-additional-setting", "--upload"],
             None, NOTHING),
            ("program name --help", [], "--help", NOTHING),
            ("program name --upload, switch --run-manual-setup", ["--run-manual-setup"],
             "--upload", SETUP),
        ]
        for name, args, argv0, effect in cases:
            with self.subTest(name):
                if os.path.exists(self.config_file):
                    os.remove(self.config_file)
                stdin, expected = self.dialogue()
                run = self.run_program(stdin, args=args, argv0=argv0)
                self.assertEqual("", run.stderr)
                self.assertEqual(0, run.returncode)
                if effect == SETUP:
                    self.assertEqual(expected + success(), run.stdout)
                    self.assertEqual(4, len(run.requests))
                    self.assertEqual(self.expected_file(), self.read_config())
                else:
                    self.assertEqual("", run.stdout)
                    self.assertEqual([], run.requests)
                    self.assertFalse(os.path.exists(self.config_file))

    def curl_and_tls_loaded(self, stdin, args):
        """Which of libcurl and the TLS libraries a run loaded, as the dynamic loader's log shows.

        Loaded at start or with dlopen later, a library shows up in the log either way."""
        log = os.path.join(self.root, "libs")
        for old in glob.glob(log + ".*"):
            os.remove(old)
        self.run_program(stdin, args=args, LD_DEBUG="libs", LD_DEBUG_OUTPUT=log)
        text = ""
        for path in glob.glob(log + ".*"):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return [name for name in CURL_AND_TLS if re.search(rf"\b{name}\.so", text)]

    def test_switches_that_do_nothing_leave_curl_alone(self):
        # One answer makes the setup probe the instance, which needs curl and TLS; a static curl
        # or a loader that logs nothing would hide the difference.
        if "libcurl" not in self.curl_and_tls_loaded(INSTANCE + "\n", []):
            raise unittest.SkipTest("the loader's log does not show libcurl being loaded")
        for args in (["--help"], ["--upload"], ["--set-additional-setting"]):
            with self.subTest(args[0]):
                stdin, _ = self.dialogue()
                self.assertEqual([], self.curl_and_tls_loaded(stdin, args))


if __name__ == "__main__":
    main()
