"""The manual page's EXAMPLES, run against the local test instance: what they show the program
print is what it prints, and their commands work as written.

An example is read as a session: its bold lines are typed (a line starting with "$ " is a shell
command), the rest is what the program shows. A line "..." stands for lines left out, a line
ending in "..." for the rest of that line; lines are wrapped, so what is shown is compared without
its white space. On a terminal the token is not echoed, so a session shows no line for it."""

import os
import re
import subprocess
import unittest

from dialogue import (BINARY, HERE, RUN_TIMEOUT, DialogueTestCase, main, restore_shell_signals,
                      welcome)

PAGE = os.path.join(HERE, "..", "..", "docs", "tessaral-uploader.1")
TOKEN_QUESTION = "Please enter your WebDAV authentication token."
TOKEN = "s3cr3t-t0ken"

# The groff escapes the examples use, as the text they stand for.
ESCAPES = {r"\-": "-", r"\&": "", r"\(aq": "'", r"\(ti": "~", r"\e": "\\"}


def examples():
    """Each example of the page, as a list of (typed, text) lines: typed is whether it is bold."""
    with open(PAGE, encoding="utf-8") as f:
        section = f.read().split("\n.SH EXAMPLES\n", 1)[1].split("\n.SH ", 1)[0]
    found = []
    for block in re.findall(r"^\.EX\n(.*?)^\.EE\n", section, re.S | re.M):
        lines = []
        for source in block.splitlines():
            for escape, text in ESCAPES.items():
                source = source.replace(escape, text)
            typed = "\\fB" in source
            lines.append((typed, re.sub(r"\\f[BP]", "", source)))
        found.append(lines)
    return found


def unspaced(text):
    return re.sub(r"\s+", "", text)


def shown_pattern(lines):
    """What an example shows the program print, as a pattern over the output without white
    space."""
    pieces = []
    for typed, text in lines:
        if typed:
            continue
        if text.strip() == "...":
            pieces.append(".*")
        elif text.endswith("..."):
            pieces.append(re.escape(unspaced(text[:-3])) + ".*?")
        else:
            pieces.append(re.escape(unspaced(text)))
    return re.compile("".join(pieces), re.S)


def answers(lines):
    """The lines an example types at the program, the token it does not show included."""
    typed = []
    for is_typed, text in lines:
        if is_typed and not text.startswith("$ "):
            typed.append(text)
        elif TOKEN_QUESTION in text:
            typed.append(TOKEN)
    return typed


class ManualExamples(DialogueTestCase):

    def setUp(self):
        super().setUp()
        # The examples' folders, under this test's root.
        self.export = os.path.join(self.root, "srv", "export")
        self.metadata = os.path.join(self.export, "metadata")
        self.media = os.path.join(self.export, "media")
        os.makedirs(self.metadata)
        os.makedirs(self.media)
        self.examples = [[(typed, text.replace("/srv/export", self.export)
                           .replace("/home/anna", self.home)) for typed, text in example]
                         for example in examples()]
        self.assertEqual(5, len(self.examples), "the tests below know each example")

    def good_answers(self):
        return {**super().good_answers(), "parser": "LidoXml", "publish": "n"}

    def assert_shows(self, example, output):
        self.assertRegex(unspaced(output), shown_pattern(example))

    def test_a_session_on_a_terminal_and_a_refused_host(self):
        session, refused_host = self.examples[0], self.examples[1]
        run = self.run_program("".join(a + "\n" for a in answers(session)))
        self.assert_shows(session, run.stdout)
        self.assertEqual(0, run.returncode)
        self.assertEqual(self.expected_file(parser="LidoXml", visible="false"), self.read_config())
        self.assertEqual(["tessaral-uploader"], [t[2:] for typed, t in session
                                                 if typed and t.startswith("$ ")])
        # The refused host's answers, then the session's from the user name on.
        run = self.run_program("".join(a + "\n" for a in answers(refused_host)
                                       + answers(session)[1:]))
        self.assert_shows(refused_host, run.stdout)
        self.assertEqual(0, run.returncode)

    def test_a_folder_made_while_the_dialogue_waits(self):
        example = self.examples[2]
        os.rmdir(self.media)
        first, again = answers(example)[:2]
        self.assertEqual(first, again)
        before = [self.good_answers()[name] for name in
                  ("instance", "username", "institution", "mail", "token", "parser", "metadata")]
        program = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   env=self.environment(), cwd=self.root,
                                   preexec_fn=restore_shell_signals)
        try:
            program.stdin.write("".join(a + "\n" for a in before + [first]).encode())
            program.stdin.flush()
            shown = b""
            while b"This is not a valid media folder." not in shown:
                piece = os.read(program.stdout.fileno(), 65536)
                self.assertTrue(piece, f"the program ended first: {shown!r}")
                shown += piece
            os.mkdir(self.media)  # from another terminal
            out, _ = program.communicate(f"{again}\nn\n".encode(), timeout=RUN_TIMEOUT)
        finally:
            program.kill()
            program.wait()
        self.assert_shows(example, (shown + out).decode())
        self.assertEqual(0, program.returncode)
        self.assertEqual(self.expected_file(parser="LidoXml", visible="false"), self.read_config())

    def test_a_store_that_fails_after_the_last_answer_then_works_once_the_folder_is_made(self):
        example = self.examples[3]
        stdin, expected = self.dialogue()
        run = self.run_program(stdin, XDG_CONFIG_HOME=None)
        self.assert_shows(example, run.stdout)
        self.assertTrue(run.stdout.startswith(expected), "all nine questions are asked first")
        self.assertEqual(2, run.returncode)
        commands = [t[2:] for typed, t in example if typed and t.startswith("$ ")]
        self.assertEqual(["mkdir -p ~/.config", "tessaral-uploader"], commands)
        subprocess.run(["sh", "-c", commands[0]], env=self.environment(XDG_CONFIG_HOME=None),
                       check=True, timeout=RUN_TIMEOUT)
        run = self.run_program(stdin, XDG_CONFIG_HOME=None)
        self.assertEqual(0, run.returncode)
        self.assertTrue(os.path.exists(os.path.join(self.home, ".config", "tessaral-uploader",
                                                    "config.json")))

    def test_the_same_answers_from_a_script_under_bash_and_zsh(self):
        example = self.examples[4]
        self.assertTrue(all(typed for typed, _ in example))
        script = "\n".join(text.removeprefix("$ ") for _, text in example)
        env = self.environment(PATH=os.path.dirname(BINARY) + os.pathsep + os.environ["PATH"])
        for shell in ("bash", "zsh"):
            with self.subTest(shell):
                if os.path.exists(self.config_file):
                    os.remove(self.config_file)
                done = subprocess.run([shell, "-c", script], input=(TOKEN + "\n").encode(),
                                      capture_output=True, env=env, cwd=self.root,
                                      timeout=RUN_TIMEOUT, check=False)
                self.assertEqual(0, done.returncode, done.stderr)
                self.assertTrue(done.stdout.decode().startswith("WebDAV token: \n" + welcome()))
                self.assertEqual(self.expected_file(parser="LidoXml", visible="false"),
                                 self.read_config())


if __name__ == "__main__":
    main()
