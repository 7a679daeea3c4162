"""Which command lines start the setup and which end at once."""

import os
import unittest

from dialogue import INSTANCE, DialogueTestCase, main, success

SETUP = "setup"
NOTHING = "nothing"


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


if __name__ == "__main__":
    main()
