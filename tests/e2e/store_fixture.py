"""What the store's end-to-end tests share: a folder with a previous file, runs, their results.

A program folder with a previous file, runs of the program as root or as another user, in a private
mount namespace or under strace, and the state of the folder afterwards."""

import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time

from dialogue import BINARY, RUN_TIMEOUT, DialogueTestCase, store_failed

NOBODY = 65534
OTHER_USER = 4242
SHARED_GROUP = 4243
PREVIOUS = b'{"instance":"https://old.tessaral.org","note":"written by an earlier run"}'
FULL_FS_SIZE = "64k"
# The name the program gives a temporary file beside config.json.
TEMPORARY_NAME = re.compile(r"config\.json\.[0-9a-f]{16}\.tmp")

# Run inside a private mount namespace: $1 is the program's folder, $2 a folder for the results
# (outside the mount, so that they outlive the namespace), $3 the program, $4 a shell command that
# prepares the mount, $5 one that takes it down again (a FUSE server would outlive the namespace),
# $6 the file-size limit of the program, in blocks, and $7 the user ID the program runs as (empty:
# root's). The program's output is the script's output; the rest is kept in $2.
NAMESPACE_SCRIPT = r"""
dir=$1 results=$2 program=$3
sh -c "$4" >&2 || exit 97
if [ -n "$7" ]; then
  (ulimit -f "$6" && exec setpriv --reuid="$7" --regid="$7" --clear-groups "$program")
else
  (ulimit -f "$6" && "$program")
fi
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


def can_use_strace():
    """Whether strace can trace a program here and inject faults into it, and why not."""
    if shutil.which("strace") is None:
        return False, "strace is not installed"
    done = subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", "inject=getpid:error=EIO",
                           "true"], capture_output=True, check=False, timeout=30)
    if done.returncode != 0:
        return False, ("strace cannot trace here: "
                       + done.stderr.decode(errors="replace").strip())
    return True, ""


def strace_prefix(log, *options):
    """The command line that runs a program under strace with `options`, its trace in `log`."""
    return ["strace", "-f", "-qq", "-o", log, *options, "--"]


def strace_injecting(log, *injections):
    """The command line that runs a program under strace with each fault of `injections` (such
    as "fsync:error=EIO:when=1" or "rename,renameat:error=EIO"); strace tampers only with the
    calls it traces."""
    calls = sorted({call for injection in injections
                    for call in injection.split(":")[0].split(",")})
    options = ["-e", "trace=" + ",".join(calls)]
    for injection in injections:
        options += ["-e", "inject=" + injection]
    return strace_prefix(log, *options)


def is_traced(args):
    """Whether a command line made by strace_prefix runs the program."""
    return bool(args) and args[0] == "strace"


def without_leak_check():
    """ASAN_OPTIONS for a run under strace (ignored by a build without AddressSanitizer):
    LeakSanitizer cannot work in a traced process, so the untraced runs check for leaks."""
    given = os.environ.get("ASAN_OPTIONS", "")
    return f"{given}:detect_leaks=0" if given else "detect_leaks=0"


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


def become_user(uid, gid=None, groups=()):
    """In a child about to run the program: becomes user `uid` for good."""
    gid = uid if gid is None else gid
    os.setgroups(list(groups))
    os.setresgid(gid, gid, gid)
    os.setresuid(uid, uid, uid)


def become_nobody(groups=()):
    become_user(NOBODY, NOBODY, groups)


def child_of(pid):
    """The one child of process `pid` (strace's tracee), None before it has one."""
    with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as f:
        children = f.read().split()
    return int(children[0]) if children else None


def stopped_at(call, when=1):
    """strace options that stop the program with SIGSTOP right after its `when`th call `call`
    (the signal comes as the call returns), until a SIGCONT."""
    return ["-e", f"trace={call}", "-e", f"inject={call}:signal=SIGSTOP:when={when}"]


def wait_until_stopped(trace, tracer):
    """Waits until strace, writing its trace to `trace`, has stopped its program (see
    stopped_at); returns the program's process ID. Fails when the program ends first."""
    deadline = time.monotonic() + RUN_TIMEOUT
    while True:
        if os.path.exists(trace):  # strace makes it first
            with open(trace, encoding="utf-8", errors="replace") as f:
                if "--- stopped by SIGSTOP ---" in f.read():
                    return child_of(tracer.pid)
        if tracer.poll() is not None:
            raise AssertionError("the program ended before it was stopped")
        if time.monotonic() > deadline:
            raise AssertionError("the program was not stopped")
        time.sleep(0.001)


def has_unnamed_file_in(pid, folder):
    """Whether process `pid` (None: none yet) holds a file without a name in `folder` open."""
    if pid is None:
        return False
    fds = f"/proc/{pid}/fd"
    try:
        opened_fds = os.listdir(fds)
    except FileNotFoundError:  # it has ended
        return False
    for fd in opened_fds:
        try:
            opened = os.readlink(os.path.join(fds, fd))
        except OSError:
            continue
        if opened.startswith(folder + "/#") and opened.endswith(" (deleted)"):
            return True
    return False


def temporary_files(names):
    """The names among `names` that the program gives its temporary files."""
    return [name for name in names if TEMPORARY_NAME.fullmatch(name)]


class Outcome:
    """One finished run: its output and status, and the program's folder afterwards."""

    def __init__(self, stdout, returncode, listing, config, mode=None):
        self.stdout = stdout.decode("utf-8", errors="surrogateescape")
        self.returncode = returncode
        self.listing = sorted(listing)
        self.config = config  # bytes of config.json, None when it is not a regular file
        self.mode = mode  # permission bits of config.json, where they were looked at


class StoreTestCase(DialogueTestCase):
    """A program folder (config/tessaral-uploader) made before each test, and runs of the
    program that store into it."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.namespace_ok, cls.namespace_why = can_use_mount_namespace()
        cls.strace_ok, cls.strace_why = can_use_strace()

    def setUp(self):
        super().setUp()
        self.folder = os.path.dirname(self.config_file)
        os.mkdir(self.folder, 0o700)
        # A child that runs as nobody must reach the folders and the test CA.
        os.chmod(self.root, 0o755)
        self.ca_file = os.path.join(self.root, "ca.pem")
        shutil.copyfile(self.instance.ca_file, self.ca_file)
        os.chmod(self.ca_file, 0o644)

    def write_previous(self, path=None, content=PREVIOUS):
        with open(path or self.config_file, "wb") as f:
            f.write(content)
        os.chmod(path or self.config_file, 0o600)

    def folder_state(self):
        listing = os.listdir(self.folder) if os.path.isdir(self.folder) else []
        config = None
        if os.path.isfile(self.config_file):
            with open(self.config_file, "rb") as f:
                config = f.read()
        return listing, config

    def store_environment(self, traced=False, **changes):
        if traced:
            changes.setdefault("ASAN_OPTIONS", without_leak_check())
        return self.environment(SSL_CERT_FILE=self.ca_file, **changes)

    def run_store(self, preexec_fn=None, program=BINARY, args=(), answers=None, env=None):
        """Runs a whole dialogue with the good answers (or `answers`), the program started by
        `args` (a wrapper such as strace) when given."""
        stdin, self.expected_dialogue = self.dialogue(answers=answers)
        done = subprocess.run([*args, program], input=stdin.encode(), capture_output=True,
                              env=self.store_environment(is_traced(args), **(env or {})),
                              cwd=self.root, umask=0o022, preexec_fn=preexec_fn,
                              timeout=RUN_TIMEOUT, check=False)
        self.assertEqual(b"", done.stderr)
        return Outcome(done.stdout, done.returncode, *self.folder_state())

    def require_root(self, why):
        if os.geteuid() != 0:
            self.skipTest(f"needs root {why}")

    def require_strace(self):
        if not self.strace_ok:
            self.skipTest(self.strace_why)

    def program_for_nobody(self):
        """The program where nobody may run it: the build folder may lie where nobody cannot go;
        a copy runs as well. Skips the test when nobody cannot reach the test folder."""
        if not reachable_by_others(self.root):
            self.skipTest(f"nobody cannot reach the test folder {self.root}")
        program = os.path.join(self.root, "tessaral-uploader")
        if not os.path.exists(program):
            shutil.copy(BINARY, program)
            os.chmod(program, 0o755)
        return program

    def run_store_in_namespace(self, prepare, cleanup="true", file_size_limit="unlimited",
                               answers=None, uid=None):
        """Runs the program in a private mount namespace after the shell command `prepare`
        (which sees the folder as $DIR) has set up the mounts there, under a file-size limit in
        blocks, as user `uid` (None: root), with SIGXFSZ and SIGPIPE as a shell leaves them;
        `cleanup` takes the mounts down again."""
        if not self.namespace_ok:
            self.skipTest(self.namespace_why)
        program = BINARY if uid is None else self.program_for_nobody()
        stdin, self.expected_dialogue = self.dialogue(answers=answers)
        results = os.path.join(self.root, "results")
        os.mkdir(results)
        env = self.store_environment(DIR=self.folder,
                                     PREVIOUS=os.path.join(self.root, "previous"))
        with open(env["PREVIOUS"], "wb") as f:
            f.write(PREVIOUS)
        done = subprocess.run(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", NAMESPACE_SCRIPT, "sh",
             self.folder, results, program, prepare, cleanup, file_size_limit,
             "" if uid is None else str(uid)],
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

    def assert_error(self, outcome, reason):
        """The run asked all questions, then reported `reason` and ended with status 2."""
        self.assertEqual(self.expected_dialogue + store_failed(reason), outcome.stdout)
        self.assertEqual(2, outcome.returncode)
