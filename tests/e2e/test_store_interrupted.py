"""A store stopped half-way, and what a later store does with what it left.

A signal while the complete new file stands beside the old one under a temporary name (the window
between its link and its rename, held open by stopping the program there under strace), a kill there, and what a later store does
with the temporary files a killed one left."""

import os
import signal
import subprocess
import time

from dialogue import BINARY, RUN_TIMEOUT, main, success
from store_fixture import (NOBODY, OTHER_USER, PREVIOUS, StoreTestCase, stopped_at,
                           strace_injecting, strace_prefix, temporary_files, wait_until_stopped)

AN_HOUR_AGO = 3600
TOKEN = "s3cr3t-t0ken"


def age(path, seconds):
    """Sets the times of `path` (not following a link) back by `seconds`."""
    then = time.time() - seconds
    os.utime(path, (then, then), follow_symlinks=False)


class Interrupted(StoreTestCase):

    def run_stopped(self, stop, act):
        """Runs a store under strace, stopped by `stop` (see stopped_at); there calls `act` with
        the program's process ID, then lets it go on. Returns how strace ended (the program's
        signal, negated) and what `act` returned."""
        self.require_strace()
        stdin, self.expected_dialogue = self.dialogue()
        trace = os.path.join(self.root, "trace")
        if os.path.exists(trace):  # an earlier run's, which was stopped already
            os.unlink(trace)
        with subprocess.Popen(
                strace_prefix(trace, *stop) + [BINARY], stdin=subprocess.PIPE,
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                env=self.store_environment(traced=True), cwd=self.root) as tracer:
            try:
                tracer.stdin.write(stdin.encode())
                tracer.stdin.close()
                pid = wait_until_stopped(trace, tracer)
                acted = act(pid)
                try:
                    os.kill(pid, signal.SIGCONT)
                except ProcessLookupError:  # killed by `act`
                    pass
                self.stdout = tracer.stdout.read().decode()
                return tracer.wait(timeout=RUN_TIMEOUT), acted
            finally:
                if tracer.poll() is None:
                    tracer.kill()

    def store_and_signal_in_the_window(self, signum):
        """Runs a store over the previous file, stopped just after the complete new file was
        linked in under its temporary name, and sends `signum` to it there. Returns how strace
        ended (the tracee's signal, negated), and what the temporary file held."""
        for name in temporary_files(os.listdir(self.folder)):
            os.unlink(os.path.join(self.folder, name))
        self.write_previous()

        def signal_it(pid):
            [temporary] = temporary_files(os.listdir(self.folder))
            with open(os.path.join(self.folder, temporary), encoding="utf-8") as f:
                held = f.read()
            os.kill(pid, signum)
            return held

        return self.run_stopped(stopped_at("linkat"), signal_it)

    def test_a_file_another_store_made_meanwhile_is_replaced(self):
        # Stopped after the new file's flush, just before its link to the free name, another
        # store puts its file there.
        def make_another(_):
            self.write_previous()
            return None

        status, _ = self.run_stopped(stopped_at("fsync"), make_another)
        self.assertEqual(0, status)
        self.assertEqual(self.expected_dialogue + success(), self.stdout)
        listing, config = self.folder_state()
        self.assertEqual(["config.json"], listing)
        self.assertEqual(self.expected_file().encode(), config)

    def test_two_first_stores_at_once_both_succeed(self):
        stdin, self.expected_dialogue = self.dialogue()
        runs = [subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=self.store_environment(),
                                 cwd=self.root) for _ in range(2)]
        outputs = [run.communicate(stdin.encode(), timeout=RUN_TIMEOUT) for run in runs]
        for run, (stdout, stderr) in zip(runs, outputs):
            self.assertEqual((self.expected_dialogue + success(), b"", 0),
                             (stdout.decode(), stderr, run.returncode))
        listing, config = self.folder_state()
        self.assertEqual(["config.json"], listing)
        self.assertEqual(self.expected_file().encode(), config)

    def test_a_signal_between_link_and_rename_leaves_no_temporary_file(self):
        for signum in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(signum).name):
                status, held = self.store_and_signal_in_the_window(signum)
                self.assertIn(TOKEN, held)
                # Held back until the new file had its place, the signal then ended the store.
                self.assertEqual(-signum, status)
                listing, config = self.folder_state()
                self.assertEqual(["config.json"], listing)
                self.assertEqual(self.expected_file().encode(), config)

    def test_what_a_killed_store_left_is_removed_by_the_next_store(self):
        status, _ = self.store_and_signal_in_the_window(signal.SIGKILL)
        self.assertEqual(-signal.SIGKILL, status)
        listing, config = self.folder_state()
        [temporary] = temporary_files(listing)
        self.assertEqual(PREVIOUS, config)
        # A temporary file younger than a minute may be another store's, still at work.
        outcome = self.run_store()
        self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
        self.assertEqual(sorted(["config.json", temporary]), outcome.listing)
        age(os.path.join(self.folder, temporary), AN_HOUR_AGO)
        outcome = self.run_store()
        self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
        self.assertEqual(["config.json"], outcome.listing)
        self.assertEqual(self.expected_file().encode(), outcome.config)

    def test_a_temporary_file_that_cannot_be_removed_is_named(self):
        self.require_strace()
        self.write_previous()
        outcome = self.run_store(args=strace_injecting(
            os.path.join(self.root, "trace"), "rename,renameat,renameat2:error=EIO",
            "unlink,unlinkat:error=EIO"))
        [temporary] = temporary_files(outcome.listing)
        temporary = os.path.join(self.folder, temporary)
        self.assert_error(outcome, f"rename {self.config_file}: input/output error; the temporary "
                                   f"file stays behind: unlink {temporary}: input/output error")
        self.assertEqual(PREVIOUS, outcome.config)

    def test_a_store_removes_only_the_old_temporary_files_it_makes(self):
        self.require_root("to give files to other users")
        # Root stores over a file of nobody's, so its temporary files are nobody's too.
        self.write_previous()
        os.chown(self.config_file, NOBODY, NOBODY)
        os.mkdir(os.path.join(self.root, "elsewhere"))
        cases = [
            # name, file name, owner, age in seconds, whether the store removes it
            ("an old one of the user's", "config.json.0123456789abcdef.tmp", 0, AN_HOUR_AGO,
             True),
            ("an old one of the file's owner", "config.json.1123456789abcdef.tmp", NOBODY,
             AN_HOUR_AGO, True),
            ("one younger than a minute", "config.json.2123456789abcdef.tmp", 0, 0, False),
            ("an old one of a third user", "config.json.3123456789abcdef.tmp", OTHER_USER,
             AN_HOUR_AGO, False),
            ("capital hexadecimal digits", "config.json.4123456789ABCDEF.tmp", 0, AN_HOUR_AGO,
             False),
            ("fifteen digits", "config.json.512345678abcdef.tmp", 0, AN_HOUR_AGO, False),
            # The characters right beside the ranges 0-9 and a-f.
            ("a colon among the digits", "config.json.:123456789abcdef.tmp", 0, AN_HOUR_AGO,
             False),
            ("a backquote among the digits", "config.json.`123456789abcdef.tmp", 0,
             AN_HOUR_AGO, False),
            ("a g among the digits", "config.json.g123456789abcdef.tmp", 0, AN_HOUR_AGO, False),
            ("a dot among the digits", "config.json..123456789abcdef.tmp", 0, AN_HOUR_AGO,
             False),
            ("a backup", "config.json.bak", 0, AN_HOUR_AGO, False),
            ("one of another file", "other.json.6123456789abcdef.tmp", 0, AN_HOUR_AGO, False),
            ("a symbolic link", "config.json.7123456789abcdef.tmp", 0, AN_HOUR_AGO, False),
            ("a folder", "config.json.8123456789abcdef.tmp", 0, AN_HOUR_AGO, False),
        ]
        for name, file_name, owner, seconds, _ in cases:
            path = os.path.join(self.folder, file_name)
            if name == "a symbolic link":
                os.symlink("../../elsewhere/target", path)
            elif name == "a folder":
                os.mkdir(path)
            else:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(f'{{"token":"{TOKEN}"}}')
            os.chown(path, owner, owner, follow_symlinks=False)
            age(path, seconds)
        outcome = self.run_store()
        self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
        for name, file_name, _, _, removed in cases:
            with self.subTest(name):
                self.assertEqual(not removed, file_name in outcome.listing)
        self.assertEqual(self.expected_file().encode(), outcome.config)


if __name__ == "__main__":
    main()
