"""The store when the file system works against it: a file-size limit, a full or read-only file
system, one that cannot make unnamed files, a folder that may not be written, files of other
owners, a directory where the file belongs, and config.json as a symbolic link. A failed store
leaves the previous file as it was and no new file behind."""

import os
import resource
import shutil
import signal
import stat
import subprocess
import tempfile

from dialogue import BINARY, RUN_TIMEOUT, DialogueTestCase, main, store_failed, success

NOBODY = 65534
OTHER_USER = 4242
SHARED_GROUP = 4243
PREVIOUS = b'{"instance":"https://old.tessaral.org","note":"written by an earlier run"}'
FILE_SIZE_LIMIT = 16  # bytes; the new file is far longer
FULL_FS_SIZE = "64k"

# Run inside a private mount namespace: $1 is the program's folder, $2 a folder for the results
# (outside the mount, so that they outlive the namespace), $3 the program, $4 a shell command that
# prepares the mount, $5 one that takes it down again (a FUSE server would outlive the namespace)
# and $6 the file-size limit of the program, in blocks. The program's output is the script's
# output; the rest is kept in $2.
NAMESPACE_SCRIPT = r"""
dir=$1 results=$2 program=$3
sh -c "$4" >&2 || exit 97
(ulimit -f "$6" && "$program")
echo $? >"$results/status"
ls -A "$dir" >"$results/listing"
cat "$dir/config.json" >"$results/config.json" 2>/dev/null
stat -c '%a' "$dir/config.json" >"$results/mode" 2>/dev/null
sh -c "$5" >&2
exit 0
"""


def can_use_mount_namespace():
    """Whether this process may mount a tmpfs in a private mount namespace, and why not."""
    if os.geteuid() != 0:
        return False, "needs root to mount in a private mount namespace"
    if shutil.which("unshare") is None:
        return False, "unshare is not installed"
    probe = tempfile.mkdtemp(prefix="tessaral-mount-probe-")
    try:
        done = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs", "tmpfs", probe],
            capture_output=True, check=False, timeout=30)
    finally:
        os.rmdir(probe)
    if done.returncode != 0:
        return False, ("mounting in a private mount namespace is not allowed here: "
                       + done.stderr.decode(errors="replace").strip())
    return True, ""


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))
    # Ignored, the signal lets the write fail with EFBIG instead of ending the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


def as_a_shell_leaves_signals():
    """Python ignores SIGXFSZ and SIGPIPE and its children inherit that; a shell's children have
    them at their default, which ends the process."""
    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)


def can_mount_bindfs():
    """Whether bindfs, a FUSE file system that cannot make unnamed files, can be used, and why
    not."""
    if shutil.which("bindfs") is None:
        return False, "bindfs is not installed"
    if not os.path.exists("/dev/fuse"):
        return False, "/dev/fuse is missing"
    return True, ""

def reachable_by_others(path):
    """Whether every folder from the root down to `path` may be searched by any user."""
    path = os.path.abspath(path)
    while True:
        if not os.stat(path).st_mode & stat.S_IXOTH:
            return False
        parent = os.path.dirname(path)
        if parent == path:
            return True
        path = parent


def become_nobody(groups=()):
    os.setgroups(list(groups))
    os.setresgid(NOBODY, NOBODY, NOBODY)
    os.setresuid(NOBODY, NOBODY, NOBODY)


class Outcome:
    """One finished run: its output and status, and the program's folder afterwards."""

    def __init__(self, stdout, returncode, listing, config, mode=None):
        self.stdout = stdout.decode("utf-8", errors="surrogateescape")
        self.returncode = returncode
        self.listing = sorted(listing)
        self.config = config  # bytes of config.json, None when it is not a regular file
        self.mode = mode  # permission bits of config.json, where they were looked at


class StoreFaults(DialogueTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.namespace_ok, cls.namespace_why = can_use_mount_namespace()

    def setUp(self):
        super().setUp()
        self.folder = os.path.dirname(self.config_file)
        os.mkdir(self.folder, 0o700)
        # A child that runs as nobody must reach the folders and the test CA.
        os.chmod(self.root, 0o755)
        self.ca_file = os.path.join(self.root, "ca.pem")
        shutil.copyfile(self.instance.ca_file, self.ca_file)
        os.chmod(self.ca_file, 0o644)

    def write_previous(self, path=None):
        with open(path or self.config_file, "wb") as f:
            f.write(PREVIOUS)
        os.chmod(path or self.config_file, 0o600)

    def folder_state(self):
        listing = os.listdir(self.folder)
        config = None
        if os.path.isfile(self.config_file):
            with open(self.config_file, "rb") as f:
                config = f.read()
        return listing, config

    def run_store(self, preexec_fn=None, program=BINARY, args=()):
        stdin, self.expected_dialogue = self.dialogue()
        done = subprocess.run([*args, program], input=stdin.encode(), capture_output=True,
                              env=self.environment(SSL_CERT_FILE=self.ca_file), cwd=self.root,
                              umask=0o022, preexec_fn=preexec_fn, timeout=RUN_TIMEOUT,
                              check=False)
        self.assertEqual(b"", done.stderr)
        return Outcome(done.stdout, done.returncode, *self.folder_state())

    def program_for_nobody(self):
        """The program where nobody may run it: the build folder may lie where nobody cannot go;
        a copy runs as well. Skips the test when nobody cannot reach the test folder."""
        if not reachable_by_others(self.root):
            self.skipTest(f"nobody cannot reach the test folder {self.root}")
        program = os.path.join(self.root, "tessaral-uploader")
        shutil.copy(BINARY, program)
        os.chmod(program, 0o755)
        return program

    def run_store_in_namespace(self, prepare, cleanup="true", file_size_limit="unlimited"):
        """Runs the program in a private mount namespace after the shell command `prepare`
        (which sees the folder as $DIR) has set up the mounts there, under a file-size limit in
        blocks, with SIGXFSZ and SIGPIPE as a shell leaves them; `cleanup` takes the mounts
        down again."""
        if not self.namespace_ok:
            self.skipTest(self.namespace_why)
        stdin, self.expected_dialogue = self.dialogue()
        results = os.path.join(self.root, "results")
        os.mkdir(results)
        env = self.environment(SSL_CERT_FILE=self.ca_file, DIR=self.folder,
                               PREVIOUS=os.path.join(self.root, "previous"))
        with open(env["PREVIOUS"], "wb") as f:
            f.write(PREVIOUS)
        done = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", NAMESPACE_SCRIPT, "sh",
             self.folder, results, BINARY, prepare, cleanup, file_size_limit],
            input=stdin.encode(), capture_output=True, env=env, cwd=self.root, umask=0o022,
            preexec_fn=as_a_shell_leaves_signals, timeout=RUN_TIMEOUT, check=False)
        if done.returncode == 97:
            self.skipTest("preparing the mount failed: "
                          + done.stderr.decode(errors="replace").strip())
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertEqual(b"", done.stderr)
        with open(os.path.join(results, "status"), encoding="ascii") as f:
            returncode = int(f.read())
        with open(os.path.join(results, "listing"), encoding="utf-8") as f:
            listing = f.read().split()
        config, mode = None, None
        if os.path.exists(os.path.join(results, "config.json")):
            with open(os.path.join(results, "config.json"), "rb") as f:
                config = f.read()
        if os.path.exists(os.path.join(results, "mode")):
            with open(os.path.join(results, "mode"), encoding="ascii") as f:
                mode = int(f.read(), 8)
        return Outcome(done.stdout, returncode, listing, config, mode)

    def assert_store_failed(self, outcome, operations, cause, listing=("config.json",),
                            config=PREVIOUS):
        """The run asked all questions, then reported one error line naming config.json, ended
        with status 2 and left the folder as it was."""
        reasons = [f"{op} {self.config_file}: {cause}" for op in operations]
        self.assertIn(outcome.stdout,
                      [self.expected_dialogue + store_failed(reason) for reason in reasons],
                      f"the run should end with the error block of one of {reasons}")
        self.assertEqual(2, outcome.returncode)
        self.assertEqual(sorted(listing), outcome.listing, "no temporary file may be left")
        self.assertEqual(config, outcome.config)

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

    def run_store_in_a_folder_the_user_may_not_write(self, file_mode):
        """Stores with the folder read-only to the user and config.json, the user's, of
        `file_mode`; as root, the user is nobody. Returns the outcome and the status of
        config.json before."""
        self.write_previous()
        preexec_fn, program = None, BINARY
        if os.geteuid() == 0:
            # Root writes anywhere; as nobody, in nobody's own read-only folder, it may not.
            program = self.program_for_nobody()
            os.chown(self.folder, NOBODY, NOBODY)
            os.chown(self.config_file, NOBODY, NOBODY)
            preexec_fn = become_nobody
        os.chmod(self.config_file, file_mode)
        os.chmod(self.folder, 0o500)
        before = os.stat(self.config_file)
        try:
            return self.run_store(preexec_fn=preexec_fn, program=program), before
        finally:
            os.chmod(self.folder, 0o700)

    def test_a_folder_the_user_may_not_write_gets_the_file_written_in_place(self):
        outcome, before = self.run_store_in_a_folder_the_user_may_not_write(0o600)
        self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
        self.assertEqual(0, outcome.returncode)
        self.assertEqual(self.expected_file().encode(), outcome.config)
        self.assertEqual(["config.json"], outcome.listing)
        after = os.stat(self.config_file)
        self.assertEqual((before.st_ino, before.st_uid, before.st_gid, 0o600),
                         (after.st_ino, after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)))

    def test_a_file_and_folder_the_user_may_not_write_keep_the_previous_file(self):
        outcome, _ = self.run_store_in_a_folder_the_user_may_not_write(0o400)
        self.assert_store_failed(outcome, ["open"], "permission denied")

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
            ("a group member over another user's shared file", OTHER_USER, SHARED_GROUP, 0o660,
             [SHARED_GROUP], False),
        ]
        for name, owner, group, mode, groups, replaced in cases:
            with self.subTest(name):
                program, preexec_fn = BINARY, None
                if groups is not None:
                    program = self.program_for_nobody()
                    preexec_fn = lambda groups=groups: become_nobody(groups)  # noqa: E731
                # The group may write the folder, so a new file could be made in it.
                os.chown(self.folder, OTHER_USER, SHARED_GROUP)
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

    def test_a_link_to_a_file_replaces_the_file_and_keeps_link_and_mode(self):
        real = os.path.join(self.root, "real")
        os.mkdir(real)
        target = os.path.join(real, "uploader.json")
        self.write_previous(target)
        os.chmod(target, 0o640)
        link = os.path.join("..", "..", "real", "uploader.json")
        os.symlink(link, self.config_file)
        outcome = self.run_store()
        self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
        self.assertEqual(0, outcome.returncode)
        self.assertEqual(link, os.readlink(self.config_file))
        with open(target, encoding="utf-8") as f:
            self.assertEqual(self.expected_file(), f.read())
        self.assertEqual(0o640, stat.S_IMODE(os.stat(target).st_mode))
        self.assertEqual(["config.json"], os.listdir(self.folder))
        self.assertEqual(["uploader.json"], os.listdir(real))

    def test_a_dangling_link_gets_its_target_created(self):
        real = os.path.join(self.root, "real")
        os.mkdir(real)
        target = os.path.join(real, "new.json")
        os.symlink(target, self.config_file)
        outcome = self.run_store()
        self.assertEqual(self.expected_dialogue + success(), outcome.stdout)
        self.assertEqual(0, outcome.returncode)
        self.assertEqual(target, os.readlink(self.config_file))
        with open(target, encoding="utf-8") as f:
            self.assertEqual(self.expected_file(), f.read())
        self.assertEqual(0o600, stat.S_IMODE(os.stat(target).st_mode))
        self.assertEqual(["config.json"], os.listdir(self.folder))
        self.assertEqual(["new.json"], os.listdir(real))


if __name__ == "__main__":
    main()
