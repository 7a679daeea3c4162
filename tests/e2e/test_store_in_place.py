"""The write into the old file itself, where no new file may be made beside it.

Such is a folder the user may not write. Whatever fails, a full disk, a failed write, truncation or
flush, the old file is left as it was, or the error says that it is damaged."""

import os
import resource
import shutil
import signal
import stat
import subprocess

from dialogue import BINARY, RUN_TIMEOUT, main, store_failed, success
from store_fixture import (FULL_FS_SIZE, NOBODY, PREVIOUS, StoreTestCase,
                           as_a_shell_leaves_signals, become_nobody, stopped_at, strace_injecting,
                           strace_prefix, wait_until_stopped)

# A previous file longer than the new one, so that a store has to cut it short.
LONG_PREVIOUS = (b'{"instance":"https://old.tessaral.org","note":"' + b"x" * 2000
                 + b'","written":"by an earlier run"}')
TOKEN_LONGER_THAN_THE_FREE_SPACE = "t" * 20000


class InPlace(StoreTestCase):

    def setUp(self):
        super().setUp()
        self.trace_folder = os.path.join(self.root, "trace")
        os.mkdir(self.trace_folder)
        os.chmod(self.trace_folder, 0o777)

    def store_where_the_folder_may_not_be_written(self, previous, injections=(),
                                                  file_size_limit=None):
        """Stores over `previous` in a folder the user may not write, under strace with the
        faults of `injections` when given, and under a file-size limit in bytes (with SIGXFSZ
        as a shell leaves it) when given; as root, the user is nobody, and the folder and file
        are theirs. Returns the outcome and the status of config.json before."""
        self.write_previous(content=previous)
        program, args = BINARY, ()
        as_nobody = os.geteuid() == 0
        if as_nobody:
            program = self.program_for_nobody()
            os.chown(self.folder, NOBODY, NOBODY)
            os.chown(self.config_file, NOBODY, NOBODY)

        def preexec_fn():
            if file_size_limit is not None:
                as_a_shell_leaves_signals()
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_size_limit, file_size_limit))
            if as_nobody:
                become_nobody()
        if injections:
            self.require_strace()
            args = strace_injecting(os.path.join(self.trace_folder, "log"), *injections)
        os.chmod(self.folder, 0o500)
        before = os.stat(self.config_file)
        try:
            return self.run_store(preexec_fn=preexec_fn, program=program, args=args), before
        finally:
            os.chmod(self.folder, 0o700)

    def assert_file_unchanged(self, outcome, before, previous):
        self.assertEqual(previous, outcome.config)
        self.assertEqual(["config.json"], outcome.listing)
        after = os.stat(self.config_file)
        self.assertEqual((before.st_ino, before.st_uid, before.st_mode),
                         (after.st_ino, after.st_uid, after.st_mode))

    def keeping_every_name(self):
        """Makes the program's folder append-only (chattr +a): no name in it may be removed or
        replaced, so root too writes the file there in place. Skips where that cannot be."""
        self.require_root("to make a folder append-only")
        if shutil.which("chattr") is None:
            self.skipTest("chattr (e2fsprogs) is not installed")
        done = subprocess.run(["chattr", "+a", self.folder], capture_output=True, check=False)
        if done.returncode != 0:
            self.skipTest("chattr +a is refused here: " + done.stderr.decode(errors="replace"))
        self.addCleanup(subprocess.run, ["chattr", "-a", self.folder], check=False)

    def test_others_bits_are_cleared_before_the_token_is_written_or_the_store_fails(self):
        # Root stores over a user's file open to all, replacing it or, in a folder that keeps
        # every name, writing it in place.
        self.require_root("to give the file to another user")
        path = self.config_file
        cases = [
            # name, in place, faults injected, error (None: stored)
            ("replaced", False, (), None),
            ("written in place", True, (), None),
            ("replaced, the bits not cleared", False, ("fchmod:error=EIO",),
             f"chmod {path}: input/output error"),
            ("written in place, the bits not cleared", True, ("fchmod:error=EIO",),
             f"chmod {path}: input/output error"),
        ]
        for name, in_place, injections, error in cases:
            with self.subTest(name):
                for left in os.listdir(self.folder):  # by a case that failed
                    os.unlink(os.path.join(self.folder, left))
                self.write_previous(content=LONG_PREVIOUS)
                os.chmod(self.config_file, 0o644)
                os.chown(self.config_file, NOBODY, NOBODY)
                if in_place:
                    self.keeping_every_name()
                before = os.stat(self.config_file)
                args = ()
                if injections:
                    self.require_strace()
                    args = strace_injecting(os.path.join(self.trace_folder, "log"), *injections)
                outcome = self.run_store(args=args)
                self.doCleanups()
                after = os.stat(self.config_file)
                self.assertEqual(["config.json"], outcome.listing)
                self.assertEqual(NOBODY, after.st_uid)
                if error is not None:
                    self.assertEqual(self.expected_dialogue + store_failed(error), outcome.stdout)
                    self.assert_file_unchanged(outcome, before, LONG_PREVIOUS)
                    continue
                self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
                self.assertEqual(self.expected_file().encode(), outcome.config)
                self.assertEqual(0o640, stat.S_IMODE(after.st_mode))
                self.assertEqual(in_place, before.st_ino == after.st_ino)

    def test_a_signal_during_the_overwrite_waits_until_the_file_is_whole(self):
        # Stopped right after the first write of the new bytes over the old, longer ones, the
        # program gets SIGTERM: held back, it ends the program once the file is whole.
        self.require_strace()
        self.write_previous(content=LONG_PREVIOUS)
        self.keeping_every_name()
        trace = os.path.join(self.trace_folder, "stopped")
        stdin, self.expected_dialogue = self.dialogue()
        with subprocess.Popen(strace_prefix(trace, *stopped_at("pwrite64")) + [BINARY],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, cwd=self.root,
                              env=self.store_environment(traced=True)) as tracer:
            try:
                tracer.stdin.write(stdin.encode())
                tracer.stdin.close()
                pid = wait_until_stopped(trace, tracer)
                os.kill(pid, signal.SIGTERM)
                os.kill(pid, signal.SIGCONT)
                tracer.stdout.read()
                tracer.wait(timeout=RUN_TIMEOUT)
            finally:
                if tracer.poll() is None:
                    tracer.kill()
        with open(trace, encoding="utf-8") as f:
            self.assertIn("killed by SIGTERM", f.read())
        with open(self.config_file, "rb") as f:
            self.assertEqual(self.expected_file().encode(), f.read())

    def test_a_full_file_system_leaves_the_old_file(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small file system")
        # Full but for the old file's own block; the new file needs five.
        prepare = (f'mount -t tmpfs -o size={FULL_FS_SIZE},mode=0755 tmpfs "$DIR" && '
                   'cp "$PREVIOUS" "$DIR/config.json" && chmod 600 "$DIR/config.json" && '
                   f'chown {NOBODY}:{NOBODY} "$DIR" "$DIR/config.json" && '
                   '{ dd if=/dev/zero of="$DIR/filler" bs=4096 2>/dev/null; true; } && '
                   'chmod 500 "$DIR" && test "$(stat -f -c %a "$DIR")" -eq 0')
        outcome = self.run_store_in_namespace(
            prepare, answers={"token": TOKEN_LONGER_THAN_THE_FREE_SPACE}, uid=NOBODY)
        self.assertEqual(
            self.expected_dialogue
            + store_failed(f"fallocate {self.config_file}: no space left on device"),
            outcome.stdout)
        self.assertEqual(2, outcome.returncode)
        self.assertEqual(PREVIOUS, outcome.config)
        self.assertEqual(["config.json", "filler"], outcome.listing)

    def test_a_failure_after_the_reservation_puts_the_old_bytes_back(self):
        path = self.config_file
        cases = [
            # name, faults injected, previous file, error
            ("the space cannot be reserved", ["fallocate:error=ENOSPC"], LONG_PREVIOUS,
             f"fallocate {path}: no space left on device"),
            ("the file system cannot reserve space", ["fallocate:error=EOPNOTSUPP"],
             LONG_PREVIOUS,
             f"fallocate {path}: operation not supported (the file is not written in place "
             "where its space cannot be reserved)"),
            ("the write fails", ["pwrite64:error=EIO:when=1"], LONG_PREVIOUS,
             f"write {path}: input/output error"),
            ("the truncation fails", ["ftruncate:error=EIO:when=1"], LONG_PREVIOUS,
             f"truncate {path}: input/output error"),
            ("the flush fails", ["fsync:error=EIO:when=1"], LONG_PREVIOUS,
             f"fsync {path}: input/output error"),
            # The old file is shorter than the new one: putting it back cuts the file again.
            ("the flush of a longer file fails", ["fsync:error=EIO:when=1"], PREVIOUS,
             f"fsync {path}: input/output error"),
        ]
        for name, injections, previous, error in cases:
            with self.subTest(name):
                outcome, before = self.store_where_the_folder_may_not_be_written(previous,
                                                                                 injections)
                self.assertEqual(self.expected_dialogue + store_failed(error), outcome.stdout)
                self.assertEqual(2, outcome.returncode)
                self.assert_file_unchanged(outcome, before, previous)

    def test_a_failure_to_put_the_old_bytes_back_says_the_file_is_damaged(self):
        path = self.config_file
        cases = [
            # name, faults injected, the failure of putting the old bytes back
            ("their write", ["fsync:error=EIO:when=1", "pwrite64:error=EIO:when=2"],
             f"write {path}: input/output error"),
            # The old bytes are flushed again once they are back.
            ("their flush", ["fsync:error=EIO:when=1..2"], f"fsync {path}: input/output error"),
        ]
        for name, injections, failure in cases:
            with self.subTest(name):
                outcome, _ = self.store_where_the_folder_may_not_be_written(LONG_PREVIOUS,
                                                                            injections)
                self.assertEqual(
                    self.expected_dialogue
                    + store_failed(f"fsync {path}: input/output error; putting the old content "
                                   f"back failed ({failure}), so the file is damaged"),
                    outcome.stdout)
                self.assertEqual(2, outcome.returncode)

    def test_a_file_size_limit_of_exactly_the_new_length_is_enough(self):
        length = len(self.expected_file().encode())
        cases = [
            # name, file-size limit in bytes, error (None: stored)
            ("exactly the new length", length, None),
            ("one byte short", length - 1, f"write {self.config_file}: file too large"),
        ]
        for name, limit, error in cases:
            with self.subTest(name):
                for in_place in (True, False):
                    if in_place:
                        outcome, _ = self.store_where_the_folder_may_not_be_written(
                            LONG_PREVIOUS, file_size_limit=limit)
                    else:
                        self.write_previous(content=LONG_PREVIOUS)
                        outcome = self.run_store(preexec_fn=lambda lim=limit: (
                            as_a_shell_leaves_signals(),
                            resource.setrlimit(resource.RLIMIT_FSIZE, (lim, lim))))
                    if error is None:
                        self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
                        self.assertEqual(self.expected_file().encode(), outcome.config)
                    else:
                        self.assertEqual(self.expected_dialogue + store_failed(error),
                                         outcome.stdout)
                        self.assertEqual(LONG_PREVIOUS, outcome.config)

    def test_a_store_in_place_writes_the_whole_new_file(self):
        for name, previous in [("over a longer file", LONG_PREVIOUS),
                               ("over a shorter file", PREVIOUS)]:
            with self.subTest(name):
                outcome, before = self.store_where_the_folder_may_not_be_written(previous)
                self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
                self.assertEqual(0, outcome.returncode)
                self.assertEqual(self.expected_file().encode(), outcome.config)
                self.assertEqual(["config.json"], outcome.listing)
                after = os.stat(self.config_file)
                self.assertEqual((before.st_ino, before.st_uid, 0o600),
                                 (after.st_ino, after.st_uid, stat.S_IMODE(after.st_mode)))


if __name__ == "__main__":
    main()
