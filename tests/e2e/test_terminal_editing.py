"""The token's editing keys, with the kernel as the oracle.

The user-name question is read with the terminal's own line editing (canonical mode), the token
question with the program's, under the same settings. Each row of keys, typed at both, must store
the same bytes as user name and as token."""

import json
import os
import termios

from dialogue import QUESTIONS, DialogueTestCase, main, question, success
from processes import NEEDS_ROOT, can_watch_programs
from test_terminal import Terminal, on_screen

IUTF8 = 0o40000  # not in Python's termios module

# Key bytes as stty shows them.
ERASE, KILL, WERASE, LNEXT, REPRINT, EOF = b"\x7f", b"\x15", b"\x17", b"\x16", b"\x12", b"\x04"
EOL, EOL2 = b"\x01", b"\x02"  # set by the rows that use them; Linux leaves both off

U_UMLAUT, E_ACUTE, GRIN = "ü".encode(), "é".encode(), "😀".encode()


def utf8_off(settings):
    settings[0] &= ~IUTF8


def utf8_on(settings):
    settings[0] |= IUTF8


def end_of_line_keys(settings):
    settings[6][termios.VEOL] = EOL
    settings[6][termios.VEOL2] = EOL2


def no_echo_e(settings):
    # The kill key then drops the line at once instead of character by character.
    settings[3] &= ~termios.ECHOE


def no_iexten(settings):
    settings[3] &= ~termios.IEXTEN


# (name, changes to the terminal's settings, keys typed before Enter)
ROWS = [
    ("plain", [utf8_on], b"token"),
    ("erase", [utf8_on], b"tokx" + ERASE + b"en"),
    ("erase on an empty line", [utf8_on], ERASE * 3 + b"a"),
    ("erase a two-byte character", [utf8_on], b"M" + U_UMLAUT + ERASE + b"u"),
    ("erase a two-byte first character", [utf8_on], U_UMLAUT + ERASE + b"u"),
    ("erase a four-byte character", [utf8_on], b"a" + GRIN + ERASE + b"b"),
    ("erase bytes of a character without IUTF8", [utf8_off], b"caf" + E_ACUTE + ERASE * 2 + b"e"),
    ("erase bytes of four without IUTF8", [utf8_off], b"a" + GRIN + ERASE * 4 + b"b"),
    ("erase with IUTF8 takes the character", [utf8_on], b"caf" + E_ACUTE + ERASE * 2 + b"e"),
    ("kill", [utf8_on], b"wrong" + KILL + b"right"),
    ("kill without ECHOE", [utf8_on, no_echo_e], b"wr" + U_UMLAUT + b"ng" + KILL + b"right"),
    ("word erase", [utf8_on], b"abc def-- " + WERASE + b"xyz"),
    ("word erase stops before punctuation", [utf8_on], b"abc-def" + WERASE + b"x"),
    ("word erase over non-ASCII", [utf8_on], b"ab " + U_UMLAUT * 2 + WERASE + b"c"),
    ("word erase over non-ASCII without IUTF8", [utf8_off], b"x " + E_ACUTE + b"a" + WERASE + b"b"),
    ("word erase stops at a character led by D7", [utf8_on], b"ab" + "א".encode() + b"c" + WERASE),
    ("reprint", [utf8_on], b"AB" + REPRINT + b"CD"),
    ("literal next", [utf8_on], b"a" + LNEXT + ERASE + b"b" + LNEXT + KILL + LNEXT + REPRINT),
    ("literal end of input", [utf8_on], b"a" + LNEXT + EOF + b"b"),
    ("end of input inside the line", [utf8_on], b"ab" + EOF + ERASE + KILL + b"c"),
    ("end of line keys", [utf8_on, end_of_line_keys], b"ab" + EOL + ERASE + b"c" + EOL2 + KILL + b"d"),
    ("without IEXTEN no word erase, literal next or reprint", [utf8_on, no_iexten],
     b"ab" + WERASE + LNEXT + REPRINT + b"c"),
]

BEFORE_TOKEN = QUESTIONS[:QUESTIONS.index("token")]
AFTER_TOKEN = QUESTIONS[QUESTIONS.index("token") + 1:]


class KernelOracle(DialogueTestCase):

    def setUp(self):
        if not can_watch_programs():
            self.skipTest(NEEDS_ROOT)
        super().setUp()

    def test_the_token_stores_what_the_kernels_editing_stores_for_the_user_name(self):
        for name, changes, keys in ROWS:
            with self.subTest(name):
                username, token = self.type_at_both(changes, keys)
                self.assertEqual(username, token)
                os.remove(self.config_file)

    def type_at_both(self, changes, keys):
        """Runs the dialogue with `keys` typed as user name and as token; returns both stored."""
        terminal = Terminal(self.environment(), self.root)
        self.addCleanup(terminal.close)
        settings = termios.tcgetattr(terminal.slave)
        for change in changes:
            change(settings)
        termios.tcsetattr(terminal.slave, termios.TCSANOW, settings)
        answers = {**self.good_answers(), "username": None}
        for name in BEFORE_TOKEN:
            terminal.read_until_shown(on_screen(question(name, self.titles)), terminal.origin)
            terminal.origin = len(terminal.screen)
            terminal.type((keys if answers[name] is None else answers[name].encode()) + b"\n")
        terminal.read_until_shown(on_screen(question("token", self.titles)), terminal.origin)
        terminal.wait_for_echo_off()
        terminal.type(keys + b"\n" + "".join(answers[n] + "\n" for n in AFTER_TOKEN).encode())
        status = terminal.wait()
        self.assertTrue(terminal.screen.endswith(on_screen(success())), terminal.screen)
        self.assertEqual(0, os.WEXITSTATUS(status))
        with open(self.config_file, encoding="utf-8") as f:
            stored = json.load(f)
        return stored["username"], stored["token"]


if __name__ == "__main__":
    main()
