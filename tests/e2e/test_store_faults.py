"""The store when the file system works against it.

A file-size limit, a full or read-only file system, one that cannot make unnamed files, a folder
that may not be written, files of other owners, a directory where the file belongs, and config.json
as a symbolic link. A failed store leaves the previous file as it was and no new file behind."""

import errno
import os
import resource
import shutil
import signal
import stat
import subprocess

from dialogue import BINARY, main, store_failed, success
from store_fixture import (FULL_FS_SIZE, NOBODY, OTHER_USER, PREVIOUS, SHARED_GROUP,
                           StoreTestCase, as_a_shell_leaves_signals, become_nobody, become_user,
                           can_mount_bindfs, strace_injecting, strace_prefix)

FILE_SIZE_LIMIT = 16  # bytes; the new file is far longer


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))
    # Ignored, the signal lets the write fail with EFBIG instead of ending the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


def attribute(path, name):
    """The value of the extended attribute `name` of `path`, None when it has none."""
    try:
        return os.getxattr(path, name)
    except OSError as e:
        if e.errno == errno.ENODATA:
            return None
        raise


class StoreFaults(StoreTestCase):

    # ------------------------------------------------------------------------------------------
    # Failures

    def test_a_write_beyond_the_file_size_limit_keeps_the_previous_file(self):
        cases = [
            ("SIGXFSZ ignored, as a Python launcher leaves it", limit_file_size, ()),
            # A shell's `ulimit -f` with SIGXFSZ at its default, which would end the program.
            ("under a shell's ulimit", as_a_shell_leaves_signals,
             ("sh", "-c", 'ulimit -f 0 || exit 97; "$0"; exit $?')),
        ]
        for name, preexec_fn, shell in cases:
            with self.subTest(name):
                self.write_previous()
                outcome = self.run_store(preexec_fn=preexec_fn, args=shell)
                self.assert_store_failed(outcome, ["write"], "file too large")

    def test_a_full_file_system_keeps_the_previous_file(self):
        prepare = (f'mount -t tmpfs -o size={FULL_FS_SIZE},mode=0700 tmpfs "$DIR" && '
                   'cp "$PREVIOUS" "$DIR/config.json" && chmod 600 "$DIR/config.json" && '
                   '{ dd if=/dev/zero of="$DIR/filler" bs=4096 2>/dev/null; true; } && '
                   'test "$(stat -f -c %a "$DIR")" -eq 0')
        outcome = self.run_store_in_namespace(prepare)
        self.assert_store_failed(outcome, ["write", "fsync", "close"], "no space left on device",
                                 listing=("config.json", "filler"))

    def test_a_file_system_out_of_inodes_names_the_folder(self):
        # The old file may still be written, but no new file can be made beside it, and that is
        # what the error says.
        prepare = ('mount -t tmpfs -o nr_inodes=8,mode=0700 tmpfs "$DIR" && '
                   'cp "$PREVIOUS" "$DIR/config.json" && chmod 600 "$DIR/config.json" && '
                   '{ i=0; while touch "$DIR/filler$i" 2>/dev/null; do i=$((i+1)); done; } && '
                   'test -s "$DIR/config.json"')
        outcome = self.run_store_in_namespace(prepare)
        self.assertEqual(
            self.expected_dialogue + store_failed(f"open {self.folder}: no space left on device"),
            outcome.stdout)
        self.assertEqual(2, outcome.returncode)
        self.assertEqual(PREVIOUS, outcome.config)
        self.assertNotIn("config.json.", " ".join(outcome.listing))

    def test_a_read_only_file_system_keeps_the_previous_file(self):
        self.write_previous()
        prepare = 'mount --bind "$DIR" "$DIR" && mount -o remount,bind,ro "$DIR"'
        outcome = self.run_store_in_namespace(prepare)
        self.assert_store_failed(outcome, ["open"], "read-only file system")

    def run_store_as_the_user(self, file_mode, folder_mode=0o700):
        """Stores with config.json, the user's, of `file_mode` in the user's folder of
        `folder_mode`; as root, the user is nobody. Returns the outcome and the status of
        config.json before."""
        self.write_previous()
        preexec_fn, program = None, BINARY
        if os.geteuid() == 0:
            # Root writes anywhere; as nobody, in nobody's own folder, it obeys the modes.
            program = self.program_for_nobody()
            os.chown(self.folder, NOBODY, NOBODY)
            os.chown(self.config_file, NOBODY, NOBODY)
            preexec_fn = become_nobody
        os.chmod(self.config_file, file_mode)
        os.chmod(self.folder, folder_mode)
        before = os.stat(self.config_file)
        try:
            return self.run_store(preexec_fn=preexec_fn, program=program), before
        finally:
            os.chmod(self.folder, 0o700)

    def run_store_in_a_folder_the_user_may_not_write(self, file_mode):
        """run_store_as_the_user with the folder read-only to the user."""
        return self.run_store_as_the_user(file_mode, folder_mode=0o500)

    def test_a_folder_the_user_may_not_write_gets_the_file_written_in_place(self):
        outcome, before = self.run_store_in_a_folder_the_user_may_not_write(0o600)
        self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
        self.assertEqual(0, outcome.returncode)
        self.assertEqual(self.expected_file().encode(), outcome.config)
        self.assertEqual(["config.json"], outcome.listing)
        after = os.stat(self.config_file)
        self.assertEqual((before.st_ino, before.st_uid, before.st_gid, 0o600),
                         (after.st_ino, after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)))

    def test_a_folder_a_failed_store_made_serves_the_next_run(self):
        # Under umask 0277 a folder made 0700 as masked would be dr-x------, and no later run
        # could put anything in it; the store that made it fails once it is made.
        self.require_strace()
        os.rmdir(self.folder)
        as_user, program = None, BINARY
        if os.geteuid() == 0:
            # Root could write in it all the same; nobody may not.
            program = self.program_for_nobody()
            os.chown(self.config_home, NOBODY, NOBODY)
            as_user = become_nobody

        def preexec_fn():
            if as_user:
                as_user()
            os.umask(0o277)
        outcome = self.run_store(preexec_fn=preexec_fn, program=program,
                                 args=strace_injecting(os.devnull, "linkat:error=EIO"))
        self.assert_error(outcome, f"link {self.config_file}: input/output error")
        self.assertEqual(0o700, stat.S_IMODE(os.stat(self.folder).st_mode))
        outcome = self.run_store(preexec_fn=as_user, program=program)
        self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
        self.assertEqual(self.expected_file().encode(), outcome.config)

    def test_a_stored_file_is_readable_by_no_other_user(self):
        # The group's bits stay: a group may share the file on purpose.
        cases = [
            ("replaced", lambda: (self.write_previous(), os.chmod(self.config_file, 0o664),
                                  self.run_store())[-1]),
            ("written in place",
             lambda: self.run_store_in_a_folder_the_user_may_not_write(0o664)[0]),
        ]
        for name, store in cases:
            with self.subTest(name):
                outcome = store()
                self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
                self.assertEqual(self.expected_file().encode(), outcome.config)
                self.assertEqual(0o660, stat.S_IMODE(os.stat(self.config_file).st_mode))

    def test_a_file_and_folder_the_user_may_not_write_keep_the_previous_file(self):
        outcome, _ = self.run_store_in_a_folder_the_user_may_not_write(0o400)
        self.assert_store_failed(outcome, ["open"], "permission denied")

    def test_a_read_only_file_of_the_users_is_refused_as_a_write_into_it_would_be(self):
        # In a folder the user may write, where nothing but the file's own bits refuse.
        outcome, _ = self.run_store_as_the_user(0o400)
        self.assert_store_failed(outcome, ["open"], "permission denied")
        self.assertEqual(0o400, stat.S_IMODE(os.stat(self.config_file).st_mode))

    def test_a_failed_close_after_the_new_file_is_in_place_is_no_failure(self):
        # Flushed and linked in place, the file is stored: the close that follows loses nothing.
        self.require_strace()
        trace = os.path.join(self.root, "trace")
        self.run_store(args=strace_prefix(trace, "-e", "trace=linkat,close"))
        closes, after_link = 0, None
        with open(trace, encoding="utf-8") as f:
            for entry in f:
                closes += entry.split("(")[0].split()[-1] == "close"
                if after_link is None and "linkat(" in entry:
                    after_link = closes + 1
        self.assertIsNotNone(after_link, "the new file was not linked")
        os.unlink(self.config_file)
        outcome = self.run_store(args=strace_injecting(os.devnull,
                                                       f"close:error=EIO:when={after_link}"))
        self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
        self.assertEqual(0, outcome.returncode)
        self.assertEqual(self.expected_file().encode(), outcome.config)

    def test_a_file_system_without_unnamed_files_leaves_no_temporary_file(self):
        usable, why = can_mount_bindfs()
        if not usable:
            self.skipTest(why)
        if not self.namespace_ok:
            self.skipTest(self.namespace_why)
        real = os.path.join(self.root, "real")
        os.mkdir(real)
        self.write_previous(os.path.join(real, "config.json"))
        os.chmod(os.path.join(real, "config.json"), 0o640)
        prepare = f'bindfs "{real}" "$DIR"'
        cleanup = 'umount "$DIR"'
        with self.subTest("a store"):
            outcome = self.run_store_in_namespace(prepare, cleanup)
            self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
            self.assertEqual(0, outcome.returncode)
            self.assertEqual(self.expected_file().encode(), outcome.config)
            self.assertEqual(["config.json"], outcome.listing)
            self.assertEqual(0o640, outcome.mode)
        shutil.rmtree(os.path.join(self.root, "results"))
        self.write_previous(os.path.join(real, "config.json"))
        with self.subTest("a failed write under a shell's ulimit"):
            outcome = self.run_store_in_namespace(prepare, cleanup, file_size_limit="0")
            self.assert_store_failed(outcome, ["write"], "file too large")
        self.assertEqual(["config.json"], os.listdir(real))

    def test_the_owner_group_and_mode_of_the_file_are_kept(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to give files to other users")
        cases = [
            # name, owner, group and mode of config.json, the groups of nobody (None: run as
            # root), whether a new file takes the old one's place
            ("root over a file of nobody", NOBODY, NOBODY, 0o640, None, True),
            ("nobody over their file of a group they are in", NOBODY, SHARED_GROUP, 0o660,
             [SHARED_GROUP], True),
        ]
        for name, owner, group, mode, groups, replaced in cases:
            with self.subTest(name):
                program, preexec_fn = BINARY, None
                if groups is not None:
                    program = self.program_for_nobody()
                    preexec_fn = lambda groups=groups: become_nobody(groups)  # noqa: E731
                # The folder is the file owner's and the group may write it, so a new file could
                # be made in it.
                os.chown(self.folder, owner, SHARED_GROUP)
                os.chmod(self.folder, 0o770)
                self.write_previous()
                os.chown(self.config_file, owner, group)
                os.chmod(self.config_file, mode)
                before = os.stat(self.config_file)
                outcome = self.run_store(preexec_fn=preexec_fn, program=program)
                self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
                self.assertEqual(0, outcome.returncode)
                self.assertEqual(self.expected_file().encode(), outcome.config)
                self.assertEqual(["config.json"], outcome.listing)
                after = os.stat(self.config_file)
                self.assertEqual((owner, group, mode),
                                 (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)))
                self.assertEqual(replaced, before.st_ino != after.st_ino)

    def test_the_access_control_list_and_user_attributes_of_the_file_are_kept(self):
        self.require_root("to give files to other users")
        if shutil.which("setfacl") is None:
            self.skipTest("setfacl is not installed")
        probe = os.path.join(self.folder, "probe")
        self.write_previous(probe)
        try:
            os.setxattr(probe, "user.probe", b"1")
        except OSError as e:
            self.skipTest(f"the file system of {self.folder} has no user attributes: {e}")
        os.unlink(probe)
        # The folder as its owner's, reachable by the user the list shuts out.
        os.chmod(self.folder, 0o755)
        cases = [
            # name, owner of folder and file, the user who stores (None: root)
            ("root over its own file", 0, None),
            ("root over a file of nobody", NOBODY, None),
            ("nobody over their own file", NOBODY, NOBODY),
        ]
        for name, owner, storer in cases:
            with self.subTest(name):
                self.write_previous()
                os.chown(self.folder, owner, owner)
                os.chown(self.config_file, owner, owner)
                os.chmod(self.config_file, 0o640)
                # No other user may read the file but the one the list lets in.
                subprocess.run(["setfacl", "-m", f"u:{OTHER_USER}:r--", self.config_file],
                               check=True)
                os.setxattr(self.config_file, "user.origin", b"museum")
                acl = os.getxattr(self.config_file, "system.posix_acl_access")
                program, preexec_fn = BINARY, None
                if storer is not None:
                    program = self.program_for_nobody()
                    preexec_fn = become_nobody
                before = os.stat(self.config_file)
                outcome = self.run_store(preexec_fn=preexec_fn, program=program)
                self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
                self.assertEqual(self.expected_file().encode(), outcome.config)
                self.assertNotEqual(before.st_ino, os.stat(self.config_file).st_ino,
                                    "the file should have been replaced")
                self.assertEqual(acl, attribute(self.config_file, "system.posix_acl_access"))
                self.assertEqual(b"museum", attribute(self.config_file, "user.origin"))
                let_in = subprocess.run(
                    ["cat", self.config_file], capture_output=True, check=False,
                    preexec_fn=lambda: become_user(OTHER_USER))
                self.assertEqual(0, let_in.returncode, "the list's reader cannot read the file")
                self.assertEqual(self.expected_file().encode(), let_in.stdout)

    def test_a_folder_that_may_not_be_read_is_no_failure(self):
        # Written and searched, but not read: the file is renamed into place and is stored,
        # even though the folder cannot be opened to flush the rename to disk.
        home = os.path.join(self.root, "nobody-home")
        folder = os.path.join(home, ".config", "tessaral-uploader")
        os.makedirs(folder, 0o700)
        config_file = os.path.join(folder, "config.json")
        self.write_previous(config_file)
        program, preexec_fn = BINARY, None
        if os.geteuid() == 0:
            program = self.program_for_nobody()
            preexec_fn = become_nobody
            for path in (home, os.path.dirname(folder), folder, config_file):
                os.chown(path, NOBODY, NOBODY)
        os.chmod(folder, 0o300)
        try:
            outcome = self.run_store(preexec_fn=preexec_fn, program=program,
                                     env={"HOME": home, "XDG_CONFIG_HOME": None})
        finally:
            os.chmod(folder, 0o700)
        self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
        self.assertEqual(0, outcome.returncode)
        with open(config_file, "rb") as f:
            self.assertEqual(self.expected_file().encode(), f.read())
        self.assertEqual(["config.json"], os.listdir(folder))

    def test_a_failed_flush_of_the_folder_names_the_folder(self):
        self.require_strace()
        self.write_previous()
        # The first fsync flushes the new file, the second the folder after the rename.
        outcome = self.run_store(args=strace_injecting(os.path.join(self.root, "trace"),
                                                       "fsync:error=EIO:when=2"))
        self.assert_error(outcome, f"fsync {self.folder}: input/output error; the new file is in "
                                   "place but may not survive a crash")
        self.assertEqual(self.expected_file().encode(), outcome.config)
        self.assertEqual(["config.json"], outcome.listing)

    def test_a_failed_random_source_is_named(self):
        self.require_strace()
        self.write_previous()
        trace = os.path.join(self.root, "trace")
        # Which call of getrandom makes the temporary name: the TLS library asks first.
        self.assertEqual(0, self.run_store(args=strace_prefix(trace, "-e", "trace=getrandom"))
                         .returncode)
        with open(trace, encoding="utf-8") as f:
            calls = [line.split() for line in f if "getrandom(" in line]
        main_thread = calls[0][0] if calls else None
        of_main = [line for line in calls if line[0] == main_thread]
        name_calls = [i for i, line in enumerate(of_main) if ", 8, 0)" in " ".join(line)]
        if not name_calls:
            # A C library that serves getrandom from the vDSO (glibc 2.41 on a new kernel)
            # makes no system call for it, so strace cannot make it fail.
            self.skipTest("getrandom makes no system call here (served by the vDSO)")
        name_call = max(name_calls)
        self.write_previous()
        outcome = self.run_store(args=strace_injecting(
            trace, f"getrandom:error=EIO:when={name_call + 1}"))
        self.assert_error(outcome, "getrandom: input/output error")
        self.assertEqual(PREVIOUS, outcome.config)
        self.assertEqual(["config.json"], outcome.listing)

    def test_a_directory_in_place_of_the_file_is_left_alone(self):
        elsewhere = os.path.join(self.root, "elsewhere")
        os.mkdir(elsewhere)
        cases = [
            ("a directory", lambda: os.mkdir(self.config_file)),
            ("a link to a directory", lambda: os.symlink(elsewhere, self.config_file)),
        ]
        for name, make in cases:
            with self.subTest(name):
                shutil.rmtree(self.folder)
                os.mkdir(self.folder, 0o700)
                make()
                before = os.lstat(self.config_file)
                outcome = self.run_store()
                self.assert_store_failed(outcome, ["open"], "is a directory", config=None)
                after = os.lstat(self.config_file)
                self.assertEqual((before.st_ino, before.st_mode), (after.st_ino, after.st_mode))
                self.assertEqual([], os.listdir(elsewhere))

    # ------------------------------------------------------------------------------------------
    # Symbolic links that work

    def assert_stored_through_link(self, link, target, mode):
        """A store succeeds, leaves config.json the link `link`, and writes `target`, of `mode`,
        with nothing else beside either."""
        outcome = self.run_store()
        self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
        self.assertEqual(0, outcome.returncode)
        self.assertEqual(link, os.readlink(self.config_file))
        with open(target, encoding="utf-8") as f:
            self.assertEqual(self.expected_file(), f.read())
        self.assertEqual(mode, stat.S_IMODE(os.stat(target).st_mode))
        self.assertEqual(["config.json"], os.listdir(self.folder))
        self.assertEqual([os.path.basename(target)], os.listdir(os.path.dirname(target)))

    def test_a_link_to_a_file_replaces_the_file_and_keeps_link_and_mode(self):
        real = os.path.join(self.root, "real")
        os.mkdir(real)
        target = os.path.join(real, "uploader.json")
        self.write_previous(target)
        os.chmod(target, 0o640)
        link = os.path.join("..", "..", "real", "uploader.json")
        os.symlink(link, self.config_file)
        self.assert_stored_through_link(link, target, 0o640)

    def test_a_dangling_link_gets_its_target_created(self):
        real = os.path.join(self.root, "real")
        os.mkdir(real)
        target = os.path.join(real, "new.json")
        os.symlink(target, self.config_file)
        self.assert_stored_through_link(target, target, 0o600)


if __name__ == "__main__":
    main()
