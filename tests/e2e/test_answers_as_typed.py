"""What is stored is what was typed and checked.

An answer stored as typed that is not UTF-8 is refused at its question instead of being stored as
another text; the other answers meet their own checks whatever their bytes. A folder answer is
stored only when its cleaned form names the folder that was checked."""

import os

from dialogue import (DOMAIN_ERROR, HOST, INSTANCE, INSTANCE_FAILURE, MAIL_FAILURE,
                      MEDIA_FAILURE, METADATA_FAILURE, NOT_A_NUMBER, PARSER_ERROR, PARSER_FAILURE,
                      PUBLISH_FAILURE, QUESTIONS, DialogueTestCase, as_bytes, error_block,
                      failure, main, not_utf8, not_utf8_error, other_folder, success)

# Bytes that are not UTF-8, written as surrogate escapes ("\udcfc" is the byte 0xFC).
LATIN1_U_UMLAUT = "\udcfc"  # "ü" in Latin-1
CUT_SHORT = "\udcc3("  # the lead byte of a two-byte sequence, then ASCII
OVERLONG_SLASH = "\udcc0\udcaf"  # "/" in two bytes
SURROGATE = "\udced\udca0\udc80"  # U+D800, which UTF-8 may not carry
BEYOND_UNICODE = "\udcf4\udc90\udc80\udc80"  # U+110000


class NotUtf8(DialogueTestCase):

    def test_bytes_that_are_not_utf8_at_each_of_the_nine_questions(self):
        latin1_folder = os.path.join(self.root, "M" + LATIN1_U_UMLAUT + "ller-media")
        os.mkdir(as_bytes(latin1_folder))
        at_folder = len(as_bytes(self.root)) + 2
        token = "s3cr3t" + LATIN1_U_UMLAUT + "t0ken"
        title = self.titles[0]
        # The five answers stored as typed are refused with the position of their first bad
        # byte: the mail and the folders with their failure line and that cause in the error
        # block, the user name and the token (its byte not shown) with a line of their own. The
        # other four get their own checks and texts.
        cases = [
            # question, typed, what the program prints
            ("instance", HOST + "/" + LATIN1_U_UMLAUT,
             failure(INSTANCE_FAILURE) + error_block(DOMAIN_ERROR)),
            ("username", "M" + LATIN1_U_UMLAUT + "ller", not_utf8("M" + LATIN1_U_UMLAUT, 1)),
            ("institution", "4" + LATIN1_U_UMLAUT + "2", failure(NOT_A_NUMBER)),
            ("institution", LATIN1_U_UMLAUT, failure(NOT_A_NUMBER)),
            ("mail", "b" + LATIN1_U_UMLAUT + "ro@museum.example",
             failure(MAIL_FAILURE) + error_block(not_utf8_error("b" + LATIN1_U_UMLAUT, 1))),
            ("token", token, not_utf8(token, 6, hidden=True)),
            ("parser", LATIN1_U_UMLAUT + title, failure(PARSER_FAILURE) + error_block(PARSER_ERROR)),
            ("parser", LATIN1_U_UMLAUT * 5 + title,
             failure(PARSER_FAILURE) + error_block(PARSER_ERROR)),
            # A folder that exists under its Latin-1 name, and names broken in other ways.
            ("metadata", latin1_folder,
             failure(METADATA_FAILURE) + error_block(not_utf8_error(latin1_folder, at_folder))),
            *(("media", self.media + "/" + bad,
               failure(MEDIA_FAILURE) + error_block(
                   not_utf8_error(self.media + "/" + bad, len(as_bytes(self.media)) + 1)))
              for bad in (CUT_SHORT, OVERLONG_SLASH, SURROGATE, BEYOND_UNICODE)),
            ("publish", "y" + LATIN1_U_UMLAUT, failure(PUBLISH_FAILURE)),
            ("publish", LATIN1_U_UMLAUT, failure(PUBLISH_FAILURE)),
        ]
        self.assertEqual(set(QUESTIONS), {name for name, _, _ in cases})
        refusals = {}
        for name, typed, printed in cases:
            refusals.setdefault(name, []).append((typed, printed))
        # A link's path is dropped and six bytes before a title are dropped, whatever they are,
        # so that nothing of these bytes reaches the file.
        answers = {"instance": INSTANCE + "/M" + LATIN1_U_UMLAUT + "ller",
                   "parser": LATIN1_U_UMLAUT * 6 + title}
        stdin, expected = self.dialogue(refusals, answers)
        run = self.run_program(stdin)
        self.assertEqual(expected + success(), run.stdout)
        self.assertEqual(0, run.returncode)
        self.assertEqual(self.expected_file(), self.read_config())
        self.assertNotIn("s3cr3t", run.stdout, "the refused token is not shown")

    def test_utf8_answers_are_stored_byte_for_byte(self):
        # Two-, three- and four-byte characters, and the last character before the surrogates.
        name = "J\u00fcrgen \u00c5str\u00f6m \u20ac \U0001d11e \ud7ff"
        folder = os.path.join(self.root, "M\u00fcller-media \u65e5\u672c")
        os.mkdir(folder)
        stdin, expected = self.dialogue(answers={"username": name, "token": name,
                                                 "media": folder})
        run = self.run_program(stdin)
        self.assertEqual(expected + success(), run.stdout)
        with open(self.config_file, "rb") as f:
            stored = f.read()
        self.assertEqual(self.expected_file(username=name, token=name, media=folder).encode(),
                         stored)


class WorkingDirectoryName(DialogueTestCase):

    def test_a_pwd_under_proc_is_not_stored(self):
        # bash keeps PWD=/proc/self/cwd after `cd /proc/self/cwd`; that name leads every other
        # process to its own working directory, so the system's name is stored.
        stdin, expected = self.dialogue(answers={"metadata": "metadata"})
        run = self.run_program(stdin, PWD="/proc/self/cwd")
        self.assertEqual(expected + success(), run.stdout)
        self.assertEqual(self.expected_file(metadata=os.path.realpath(self.metadata)),
                         self.read_config())


class FolderThroughLink(DialogueTestCase):
    """home/export is a symbolic link to nas/export: the kernel takes home/export/.. to be nas,
    while the lexical cleaning of the stored path takes it to be home."""

    def setUp(self):
        super().setUp()
        self.nas = os.path.join(self.root, "nas")
        self.home_folder = os.path.join(self.root, "home")  # made by the fixture
        for folder in ("nas", "nas/export", "nas/metadata"):
            os.mkdir(os.path.join(self.root, folder))
        self.link = os.path.join(self.home_folder, "export")
        os.symlink(os.path.join(self.nas, "export"), self.link)

    def test_dot_dot_after_a_link_that_leads_elsewhere_is_refused(self):
        nas_metadata = os.path.join(self.nas, "metadata")
        home_metadata = os.path.join(self.home_folder, "metadata")
        cases = [
            # name, typed, working directory (None: the root), whether home/metadata exists
            ("relative, both folders exist", "home/export/../metadata", None, True),
            ("absolute, both folders exist", self.link + "/../metadata", None, True),
            ("relative, only the link's side exists", "home/export/../metadata", None, False),
            ("in a working directory reached through the link", "../metadata", self.link, True),
            ("the same from a dot", "./../metadata", self.link, False),
        ]
        for name, typed, cwd, home_exists in cases:
            with self.subTest(name):
                if home_exists:
                    os.makedirs(home_metadata, exist_ok=True)
                elif os.path.exists(home_metadata):
                    os.rmdir(home_metadata)
                refusal = failure(METADATA_FAILURE) + error_block(
                    other_folder(typed, nas_metadata, home_metadata))
                stdin, expected = self.dialogue({"metadata": [(typed, refusal)]})
                run = self.run_program(stdin, cwd=cwd, PWD=cwd or self.root)
                self.assertEqual(expected + success(), run.stdout)
                self.assertEqual(0, run.returncode)
                self.assertEqual(self.expected_file(), self.read_config())

    def test_a_path_whose_cleaned_form_names_the_same_folder_is_stored_cleaned(self):
        os.mkdir(os.path.join(self.home_folder, "metadata"))
        cases = [
            # name, typed, working directory (None: the root), stored
            ("the link itself keeps its name", "home/export/", None, self.link),
            ("dot dot back into the link", "home/export/../export", None, self.link),
            ("dot dot before the link", "nas/../home/export", None, self.link),
            ("dot dot without a link", "nas/export/../metadata", None,
             os.path.join(self.nas, "metadata")),
            ("the working directory under the link's name", ".", self.link, self.link),
        ]
        for name, typed, cwd, stored in cases:
            with self.subTest(name):
                stdin, expected = self.dialogue(answers={"metadata": typed})
                run = self.run_program(stdin, cwd=cwd, PWD=cwd or self.root)
                self.assertEqual(expected + success(), run.stdout)
                self.assertEqual(self.expected_file(metadata=stored), self.read_config())


if __name__ == "__main__":
    main()
