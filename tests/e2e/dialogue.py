"""What the end-to-end tests share: the program's texts, the arguments and a runner.

The program's texts are rendered as the user sees them; the command-line arguments are those
every test takes; the runner runs the built program.

Expected transcripts are built from the helpers below (welcome(), question_instance(), failure(),
error_block(), ...) so that a test reads like the dialogue it checks.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CATALOGUE = os.path.join(HERE, "..", "..", "src", "configloader", "parsers.json")

HOST = "rhineland.tessaral.org"
INSTANCE = "https://" + HOST
INSTITUTION = 42
RUN_TIMEOUT = 120  # seconds; a run takes well under one


def _parse_arguments():
    """Takes --binary and --test-instance off the command line, leaving the rest to unittest."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--test-instance", required=True)
    args, rest = parser.parse_known_args()
    sys.argv[1:] = rest
    return args


ARGS = _parse_arguments()
BINARY = os.path.abspath(ARGS.binary)
sys.path.insert(0, os.path.dirname(os.path.abspath(ARGS.test_instance)))
from testinstance import TestInstance  # noqa: E402  (its folder is known only now)


def as_bytes(text):
    """Text that may hold surrogate escapes for bytes that are not UTF-8, as those bytes."""
    return text.encode("utf-8", errors="surrogateescape")


def built_with_address_sanitizer(path):
    """Such a build names its runtime; it cannot run under Valgrind or a small address space."""
    with open(path, "rb") as f:
        return b"__asan_init" in f.read()


def parser_titles():
    with open(CATALOGUE, encoding="utf-8") as f:
        return [entry["title"] for entry in json.load(f)]


# ---------------------------------------------------------------------------------------------
# The dialogue as printed


def line(text):
    return text + "\n"


def welcome():
    return (line("Welcome to the setup of the tessaral auto uploader")
            + line("This is the fully manual version of the setup, hence you will be asked for "
                   "each value"))


def question_instance():
    return (line("\nPlease enter URL of the instance of tessaral you work in.")
            + line("This should be a regional instance (e.g. rhineland.tessaral.org), not an "
                   "aggregated one like global.tessaral.net."))


def question_username():
    return line("\nPlease enter your user name in ledgera (the name you use to log in with).")


def question_institution():
    return (line("\nPlease enter ID of your institution.")
            + line("You can find the ID of the institution ID in ledgera. On the "
                   "institution/museum editing page, you will find it as a large number below "
                   "the orange bar \"museum\"."))


def question_mail():
    return (line("\nPlease enter the email you set for your ledgera account.")
            + line("Note that the spelling needs to be exactly the same as it is entered in "
                   "ledgera (e.g. in terms of capitalization)."))


def question_token():
    return (line("\nPlease enter your WebDAV authentication token.")
            + line("You can generate a WebDAV authentication token on your account settings "
                   "page in the tab \"WebDAV\"."))


def question_parser(titles):
    return (line("\nPlease enter the parser with which you want to run imports.")
            + line("Parsers correspond with the input format. Available parsers are:")
            + line("")
            + "".join(line("- " + title) for title in titles)
            + line(""))


def _question_folder(kind):
    return (line(f"\nPlease enter the full filepath of a directory for {kind} files / exports "
                 "from your local collection management system that should be automatically "
                 "uploaded and imported.")
            + line("Note that the folder needs to exist."))


def question_metadata_folder():
    return _question_folder("metadata")


def question_media_folder():
    return _question_folder("media")


def question_publish():
    return line("\nDo you want to immediately publish your objects, once they have been "
                "imported? If so, enter 'y', else, enter 'n'")


def failure(text):
    return line(text)


def error_block(error):
    return "----\nThe specific error is:\n" + line(error) + "----\n\n"


def success():
    return line("Great! Your configuration has been stored. If you need to set further "
                "parser-specific settings, use --set-additional-setting. Else, use --upload.")


def input_failed():
    return line("Failed to get console input!")


def store_failed(reason):
    return line("\nFailed to store config") + line("Reason:") + line(reason)


def setup_failed(reason):
    return line("\nFailed to continue the setup") + line("Reason:") + line(reason)


# The characters beyond ASCII that an error line writes as \\xNN: the C1 controls and the line and
# paragraph separators, the bidirectional controls, and the invisible characters no script needs.
ESCAPED_CHARACTERS = ((0x80, 0x9F), (0x61C, 0x61C), (0x200B, 0x200B), (0x200E, 0x200F),
                      (0x2028, 0x202E), (0x2061, 0x206F), (0xFEFF, 0xFEFF), (0xFFF0, 0xFFFB),
                      (0xE0000, 0xE00FF), (0xE01F0, 0xE0FFF))


def _shown_as_typed(character):
    code = ord(character)
    if code < 0x80:
        return 0x20 <= code < 0x7F
    if 0xDC80 <= code <= 0xDCFF:  # a byte that is not UTF-8
        return False
    return not any(low <= code <= high for low, high in ESCAPED_CHARACTERS)


def escaped(text):
    """Outside text as an error line shows it: printable ASCII and visible UTF-8 as they are,
    every other byte as \\xNN. A backslash is written \\x5C before "x" and two hexadecimal
    digits, and everywhere in a text with an escaped byte. Bytes that are not UTF-8 are given as
    surrogate escapes."""
    data = text if isinstance(text, bytes) else as_bytes(text)
    characters = data.decode("utf-8", errors="surrogateescape")
    every_backslash = not all(_shown_as_typed(c) for c in characters)
    pieces = []
    for at, character in enumerate(characters):
        backslash = character == "\\" and (
            every_backslash or re.match(r"x[0-9A-Fa-f]{2}", characters[at + 1:at + 4]))
        if _shown_as_typed(character) and not backslash:
            pieces.append(character)
        else:
            pieces.append("".join(f"\\x{b:02X}" for b in as_bytes(character)))
    return "".join(pieces)


def not_utf8(answer, position=None, hidden=False):
    """The program's own failure line of an answer that is not UTF-8 at a question with no error
    block (the user name and the token); see not_utf8_error."""
    return line(f"This is {not_utf8_error(answer, position, hidden)}. Please try again.")


def not_utf8_error(answer, position=None, hidden=False):
    """Why an answer that is not UTF-8 at `position` (counted from 0; by default where Python's
    decoder finds the first bad byte) is refused; a hidden answer's byte is not shown."""
    data = as_bytes(answer)
    if position is None:
        try:
            data.decode("utf-8")
            raise ValueError(f"{answer!r} is UTF-8")
        except UnicodeDecodeError as bad:
            position = bad.start
    byte = "" if hidden else f'"{escaped(data[position:position + 1])}" '
    return f"not valid UTF-8 text: unexpected byte {byte}at position {position}"


def stat_error(path, cause):
    return f"stat {escaped(path)}: {cause}"


def not_a_directory(path):
    return f"The upload directory {escaped(path)} is not a directory"


def other_folder(typed, named, cleaned):
    """The error of a folder answer whose ".." after a symbolic link leads elsewhere than its
    lexically cleaned form."""
    return (f"The upload directory {escaped(typed)} names {escaped(named)}, not "
            f"{escaped(cleaned)}: \"..\" after a symbolic link goes up from where the link "
            f"points; type the folder you mean without \"..\"")


INSTANCE_FAILURE = "This is not a valid instance of tessaral / ledgera. Please try again."
USERNAME_FAILURE = "You may not enter an empty user name. Please try again."
NOT_A_NUMBER = "You did not enter a number. Please try again."
INSTITUTION_FAILURE = "This is not a valid institution ID. Please try again."
MAIL_FAILURE = "This is not a valid mail address. Please try again."
TOKEN_FAILURE = "You may not enter an empty WebDAV authentication token. Please try again."
PARSER_FAILURE = ("This is not a valid parser name. Please enter one from the list. "
                  "Please try again.")
METADATA_FAILURE = "This is not a valid metadata folder. Please try again."
MEDIA_FAILURE = "This is not a valid media folder. Please try again."
PUBLISH_FAILURE = "You did not enter either y or n, please try again."

DOMAIN_ERROR = "This tool only supports uploading to XYZ.tessaral.org or XYZ.tessaral.net"
LEDGERA_ERROR = "The tessaral subdomain does not contain a ledgera path"
NEGATIVE_ID_ERROR = "Institution ID cannot be negative"
NO_INSTITUTION_ERROR = ("The institution page does not respond with HTTP 200, the institution "
                        "does not seem to exist")
PARSER_ERROR = "Invalid parser selected"

# The nine questions in the order they are asked, with their renderings.
QUESTIONS = ("instance", "username", "institution", "mail", "token", "parser", "metadata",
             "media", "publish")


def question(name, titles):
    return {
        "instance": question_instance,
        "username": question_username,
        "institution": question_institution,
        "mail": question_mail,
        "token": question_token,
        "parser": lambda: question_parser(titles),
        "metadata": question_metadata_folder,
        "media": question_media_folder,
        "publish": question_publish,
    }[name]()


# ---------------------------------------------------------------------------------------------
# Running the program


# The signals a shell leaves at their default action that this test process (Python) ignores or
# handles; a child made with os.fork inherits its dispositions.
SHELL_DEFAULT_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
                         signal.SIGTSTP, signal.SIGCONT, signal.SIGTTIN, signal.SIGTTOU,
                         signal.SIGPIPE, signal.SIGXFSZ)


def restore_shell_signals():
    """In a child about to run the program: the signal dispositions a shell gives it."""
    for signum in SHELL_DEFAULT_SIGNALS:
        signal.signal(signum, signal.SIG_DFL)


class Run:
    """One finished run: what it printed and how it ended."""

    def __init__(self, done, requests):
        self.stdout = done.stdout.decode("utf-8", errors="surrogateescape")
        self.stderr = done.stderr.decode("utf-8", errors="surrogateescape")
        self.returncode = done.returncode
        self.requests = requests  # (host, path) of each request the instance saw during the run


class DialogueTestCase(unittest.TestCase):
    """Shares one test instance per test class (making its certificates takes a while) and gives
    each test a private home with an XDG configuration folder and the two upload folders."""

    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.instance = TestInstance()
        cls.instance.set_route(HOST, "/ledgera", status=200)
        cls.instance.set_route(HOST, f"/institution/{INSTITUTION}", status=200)
        cls.titles = parser_titles()

    @classmethod
    def tearDownClass(cls):
        cls.instance.close()

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tessaral-e2e-")
        self.home = os.path.join(self.root, "home")
        self.config_home = os.path.join(self.root, "config")
        self.metadata = os.path.join(self.root, "metadata")
        self.media = os.path.join(self.root, "media")
        for folder in (self.home, self.config_home, self.metadata, self.media):
            os.mkdir(folder)
        self.config_file = os.path.join(self.config_home, "tessaral-uploader", "config.json")

    def tearDown(self):
        # Keep the data of a failed test to look at, and say where.
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        failed = result is not None and any(
            test is self for test, _ in result.failures + result.errors)
        if failed:
            print(f"\ntest data kept in {self.root}", file=sys.stderr)
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    def environment(self, **changes):
        """The instance's environment with this test's home; a value of None unsets."""
        env = self.instance.env()
        env["HOME"] = self.home
        env["XDG_CONFIG_HOME"] = self.config_home
        env["PWD"] = self.root
        for name, value in changes.items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        return env

    def dialogue(self, refusals=None, answers=None, until=None):
        """The input and the expected output of a run that answers each question with the good
        answer (or answers[name]) after the refused attempts in refusals[name], a list of
        (answer, what the refusal prints). The output ends after the last question, or, with
        `until`, after that question, which is left unanswered."""
        refusals = refusals or {}
        chosen = {**self.good_answers(), **(answers or {})}
        typed, shown = [], [welcome()]
        for name in QUESTIONS:
            if name == until:
                shown.append(question(name, self.titles))
                break
            for answer, refusal in refusals.get(name, []):
                typed.append(answer)
                shown += [question(name, self.titles), refusal]
            typed.append(chosen[name])
            shown.append(question(name, self.titles))
        return "".join(a + "\n" for a in typed), "".join(shown)

    def run_program(self, stdin, args=(), argv0=None, cwd=None, preexec_fn=None, **env_changes):
        """Runs the program with `stdin` (text, bytes, or an open file descriptor to read from)
        in `cwd` (the test's root unless given) and returns the Run."""
        if isinstance(stdin, str):
            stdin = as_bytes(stdin)
        feed = {"stdin": stdin} if isinstance(stdin, int) else {"input": stdin}
        before = len(self.instance.requests())
        done = subprocess.run([argv0 or BINARY, *args], executable=BINARY, **feed,
                              capture_output=True, env=self.environment(**env_changes),
                              cwd=cwd or self.root, umask=0o022, preexec_fn=preexec_fn,
                              timeout=RUN_TIMEOUT, check=False)
        requests = [(r["host"], r["path"]) for r in self.instance.requests()[before:]]
        return Run(done, requests)

    # The answers of a run in which every question is answered well at the first attempt.
    def good_answers(self):
        return {
            "instance": INSTANCE,
            "username": "anna",
            "institution": str(INSTITUTION),
            "mail": "anna@museum.example",
            "token": "s3cr3t-t0ken",
            "parser": self.titles[0],
            "metadata": self.metadata,
            "media": self.media,
            "publish": "y",
        }

    def expected_file(self, username="anna", mail="anna@museum.example", token="s3cr3t-t0ken",
                      parser=None, metadata=None, media=None, visible="true"):
        """The configuration file of a run with the good answers and the given changes."""
        return (f'{{"instance":"{INSTANCE}","username":"{username}","mail":"{mail}",'
                f'"token":"{token}","institution_id":{INSTITUTION},'
                f'"parser":"{parser or self.titles[0]}",'
                f'"metadata_folder":"{metadata or self.metadata}",'
                f'"media_folder":"{media or self.media}","visible":{visible},"settings":null}}')

    def read_config(self):
        with open(self.config_file, encoding="utf-8") as f:
            return f.read()


def main():
    # Each test on a line of its own, and with its reason where it is skipped.
    unittest.main(verbosity=2)
