"""The order of a store's calls, read off strace.

The new file is flushed to disk before it gets a name in the folder, and the folder is flushed after
the new file took the old one's place, so that a crash leaves the old file or the complete new
one."""

import os
import re

from dialogue import main, success
from processes import can_watch_programs
from store_fixture import StoreTestCase, strace_prefix

# A call as strace -y shows it: "PID NAME(ARGUMENTS) = RESULT", descriptors with their paths.
CALL = re.compile(r"^(\d+) +(\w+)\((.*)\) += (-?\d+)")
FLUSHED = re.compile(r"^\d+<(.*)>")


class Order(StoreTestCase):

    def setUp(self):
        if not can_watch_programs():
            # strace names a descriptor's file from /proc, which the program closes to its user.
            self.skipTest("needs root: the program is not dumpable, so only root sees which file "
                          "each descriptor is")
        super().setUp()

    def traced_store(self):
        """Stores under strace and returns the calls of interest, in order, as (name, arguments),
        each of which succeeded."""
        self.require_strace()
        trace = os.path.join(self.root, "trace")
        outcome = self.run_store(args=strace_prefix(
            trace, "-y", "-e", "trace=fsync,fdatasync,linkat,link,rename,renameat,renameat2"))
        self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
        calls = []
        with open(trace, encoding="utf-8", errors="replace") as f:
            for line in f:
                match = CALL.match(line)
                if match:
                    self.assertEqual("0", match.group(4), line)
                    calls.append((match.group(2), match.group(3)))
        return calls

    def flushes(self, calls, what):
        """The positions of the fsync calls of the folder ("folder") or of a file in it
        ("file")."""
        found = []
        for i, (name, arguments) in enumerate(calls):
            flushed = FLUSHED.match(arguments)
            if name in ("fsync", "fdatasync") and flushed:
                path = flushed.group(1)
                if (what == "folder" and path == self.folder) or (
                        what == "file" and path.startswith(self.folder + "/")):
                    found.append(i)
        return found

    def test_the_file_is_flushed_before_its_link_and_the_folder_after_the_rename(self):
        cases = [
            # name, whether a previous file is there
            ("a new file", False),
            ("over a previous file", True),
        ]
        for name, previous in cases:
            with self.subTest(name):
                if previous:
                    self.write_previous()
                elif os.path.exists(self.config_file):
                    os.unlink(self.config_file)
                calls = self.traced_store()
                links = [i for i, (call, _) in enumerate(calls) if call in ("linkat", "link")]
                renames = [i for i, (call, _) in enumerate(calls) if call.startswith("rename")]
                self.assertEqual(1, len(links), calls)
                self.assertEqual(1 if previous else 0, len(renames), calls)
                named = renames[0] if previous else links[0]
                self.assertTrue(any(i < links[0] for i in self.flushes(calls, "file")),
                                f"no flush of the new file before its link: {calls}")
                self.assertTrue(any(i > named for i in self.flushes(calls, "folder")),
                                f"no flush of the folder after the file got its name: {calls}")


if __name__ == "__main__":
    main()
