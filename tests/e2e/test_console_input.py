"""How answers are read: line ends, the end of input, and answers given all at once."""

import os

from dialogue import DialogueTestCase, input_failed, main, question_instance, success, welcome


class ConsoleInput(DialogueTestCase):

    def assert_ended_by_input(self, run, expected):
        self.assertEqual(expected + input_failed(), run.stdout)
        self.assertEqual("EOF\n", run.stderr)
        self.assertEqual(2, run.returncode)
        self.assertFalse(os.path.exists(os.path.dirname(self.config_file)))

    def test_end_of_input_at_a_question_ends_with_status_2(self):
        for at in ("instance", "institution", "token", "parser", "publish"):
            with self.subTest(at):
                stdin, expected = self.dialogue(until=at)
                self.assert_ended_by_input(self.run_program(stdin), expected)

    def test_a_last_answer_without_line_feed_is_no_answer(self):
        stdin, _ = self.dialogue()
        _, expected = self.dialogue(until="publish")
        self.assertTrue(stdin.endswith("y\n"))
        self.assert_ended_by_input(self.run_program(stdin[:-1]), expected)

    def test_answers_ending_in_carriage_return_and_line_feed_count_as_lines(self):
        cases = [
            ("CRLF", "\n", "\r\n"),
            ("runs of CR before the line feed and after it", "\n", "\r\r\n\r"),
        ]
        for name, old, new in cases:
            with self.subTest(name):
                if os.path.exists(self.config_file):
                    os.remove(self.config_file)
                stdin, expected = self.dialogue()
                run = self.run_program(stdin.replace(old, new))
                self.assertEqual(expected + success(), run.stdout)
                self.assertEqual(0, run.returncode)
                self.assertEqual(self.expected_file(), self.read_config())

    def test_a_read_error_ends_like_the_end_of_input_with_its_cause(self):
        folder = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, folder)
        run = self.run_program(folder)
        self.assertEqual(welcome() + question_instance() + input_failed(), run.stdout)
        self.assertEqual("read /dev/fd/0: is a directory\n", run.stderr)
        self.assertEqual(2, run.returncode)


if __name__ == "__main__":
    main()
