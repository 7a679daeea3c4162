"""The store writes only into the user's own tree, whatever the user swaps while it runs.

One table, one runner: the program is stopped after each of its file-system calls in the store
that looks a name up, in turn (strace's SIGSTOP injection), and so before each of its calls; each
part of the path (HOME, .config, the program's folder,
config.json) is swapped there for a link to a root-owned copy of that part, and the program goes
on. Run as root with a user's HOME, and as the user. For every pair of call and part, nothing of
root's tree changes, and the report is true: exit status 0 exactly when the user's tree holds the
record. A second test swaps the folder in a tight loop during first runs."""

import concurrent.futures
import ctypes
import hashlib
import os
import re
import signal
import stat
import subprocess
import time

from dialogue import RUN_TIMEOUT, main, success
from store_fixture import NOBODY, StoreTestCase, become_nobody, without_leak_check

ROOT_CONTENT = b'{"owner":"root"}'
# The file-system calls that look a name up, as strace names them. A swap after a call that
# works on a descriptor alone (fstat, write, fsync, fchmod, fchown, close, ...) meets the same
# names as one after the call before it, so a stop after each of these is a stop before every
# call of the store.
CALLS = ("openat", "newfstatat", "readlinkat", "mkdirat", "linkat", "renameat", "renameat2",
         "unlinkat", "faccessat2")
# The parts of the path, from HOME down, as they lie below the user's tree.
PARTS = ("home", "home/.config", "home/.config/tessaral-uploader",
         "home/.config/tessaral-uploader/config.json")
TRACED_CALL = re.compile(r"^(?:\d+ +)?(\w+)\(")
WORKERS = min(8, 2 * len(os.sched_getaffinity(0)))

RENAME_EXCHANGE = 2
AT_FDCWD = -100


def start_swapper(config):
    """Starts a process that swaps, as the user, the program's folder in `config` and a link
    there ("decoy") back and forth for as long as it runs; returns its process ID once it
    runs."""
    ready, tell = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(ready)
            become_nobody()
            libc = ctypes.CDLL(None, use_errno=True)
            folder = os.path.join(config, "tessaral-uploader").encode()
            decoy = os.path.join(config, "decoy").encode()
            os.write(tell, b"r")
            while True:
                libc.renameat2(AT_FDCWD, folder, AT_FDCWD, decoy, RENAME_EXCHANGE)
        finally:
            os._exit(1)
    os.close(tell)
    os.read(ready, 1)
    os.close(ready)
    return pid


def snapshot(top):
    """Every entry below `top`, links not followed: its owner, group, mode, and a digest of a
    file's content or a link's target."""
    entries = {}
    for folder, names, files in os.walk(top):
        for name in names + files:
            path = os.path.join(folder, name)
            status = os.lstat(path)
            if stat.S_ISLNK(status.st_mode):
                content = os.readlink(path).encode()
            elif stat.S_ISREG(status.st_mode):
                with open(path, "rb") as f:
                    content = f.read()
            else:
                content = b""
            entries[os.path.relpath(path, top)] = (
                status.st_uid, status.st_gid, status.st_mode, hashlib.sha256(content).hexdigest())
    return entries


def records_in(top, record):
    """The regular files below `top` (links not followed) that hold exactly `record`."""
    found = []
    for folder, names, files in os.walk(top):
        for name in files:
            path = os.path.join(folder, name)
            if stat.S_ISREG(os.lstat(path).st_mode):
                with open(path, "rb") as f:
                    if f.read() == record:
                        found.append(path)
    return found


def store_calls(trace, media):
    """The calls strace logged in `trace` from the store's last check of the record on, that of
    the `media` folder, each as (name, its number among the calls of that name)."""
    counts, calls = {}, []
    with open(trace, encoding="utf-8", errors="replace") as f:
        for entry in f:
            found = TRACED_CALL.match(entry)
            if found is None or "resumed>" in entry or found.group(1) not in CALLS:
                continue
            name = found.group(1)
            counts[name] = counts.get(name, 0) + 1
            calls = ([] if f'"{media}' in entry else calls) + [(name, counts[name])]
    return calls


def stopped_in(trace):
    """Whether strace, writing `trace` (which it makes first), has stopped its program."""
    if not os.path.exists(trace):
        return False
    with open(trace, encoding="utf-8", errors="replace") as f:
        return "--- stopped by SIGSTOP ---" in f.read()


class Swaps(StoreTestCase):

    def setUp(self):
        super().setUp()
        self.require_root("to make root's tree and to run as root with a user's HOME")
        self.require_strace()
        self.program = self.program_for_nobody()
        self.record = self.expected_file().encode()

    def scene(self, name, again=False):
        """A base folder with the user's tree (user/home/.config, nobody's, and when `again`
        the program's folder with a config.json of theirs) and root's copy of every part of the
        path (root/home/.config/tessaral-uploader/config.json, root's)."""
        base = os.path.join(self.root, name)
        os.mkdir(base)
        os.chmod(base, 0o755)
        user = os.path.join(base, "user")
        os.makedirs(os.path.join(user, "home", ".config"))
        for folder in ("", "home", "home/.config"):
            os.chown(os.path.join(user, folder), NOBODY, NOBODY)
        os.chmod(os.path.join(user, "home"), 0o700)
        if again:
            mine = os.path.join(user, "home", ".config", "tessaral-uploader")
            os.mkdir(mine, 0o700)
            with open(os.path.join(mine, "config.json"), "wb") as f:
                f.write(b"{}")
            for path in (mine, os.path.join(mine, "config.json")):
                os.chown(path, NOBODY, NOBODY)
        theirs = os.path.join(base, "root", "home", ".config", "tessaral-uploader")
        os.makedirs(theirs)
        with open(os.path.join(theirs, "config.json"), "wb") as f:
            f.write(ROOT_CONTENT)
        os.chmod(os.path.join(theirs, "config.json"), 0o644)
        return base

    def start(self, base, as_root, strace_options=(), trace=os.devnull):
        """Starts a store as root with the user's HOME, or as the user, under strace."""
        stdin, self.expected_dialogue = self.dialogue()
        user = [] if as_root else ["-u", "nobody"]
        tracer = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", trace, *user, *strace_options, "--", self.program],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            env=self.store_environment(HOME=os.path.join(base, "user", "home"),
                                       XDG_CONFIG_HOME=None, ASAN_OPTIONS=without_leak_check()),
            cwd=self.root)
        tracer.stdin.write(stdin.encode())
        tracer.stdin.close()
        return tracer

    def calibrate(self, as_root, again):
        """The store's calls in a run that nothing disturbs."""
        base = self.scene(f"calibration-{as_root}-{again}", again)
        trace = os.path.join(base, "trace")
        tracer = self.start(base, as_root, ["-e", "trace=" + ",".join(CALLS)], trace)
        with tracer.stdout:
            tracer.stdout.read()
        self.assertEqual(0, tracer.wait(timeout=RUN_TIMEOUT))
        calls = store_calls(trace, self.media)
        self.assertTrue(calls, "the media folder's check was not found in the trace")
        return calls

    def swapped_run(self, as_root, again, call, number, part):
        """Runs a store stopped after call `number` of `call`, swaps `part` there for a link to
        root's copy, and returns what broke the invariants ("" for nothing)."""
        base = self.scene(f"{as_root}-{again}-{call}-{number}-{PARTS.index(part)}", again)
        trace = os.path.join(base, "trace")
        before = snapshot(os.path.join(base, "root"))
        tracer = self.start(base, as_root, ["-e", f"trace={call}", "-e",
                                            f"inject={call}:signal=SIGSTOP:when={number}"], trace)
        try:
            pid = self.wait_for_stop(trace, tracer)
            if pid is None:
                return "never stopped"
            self.swap(base, part)
            os.kill(pid, signal.SIGCONT)
            stdout = tracer.stdout.read()
            tracer.wait(timeout=RUN_TIMEOUT)
        finally:
            if tracer.poll() is None:
                tracer.kill()
                tracer.wait()
            tracer.stdout.close()
        return self.broken(base, before, stdout.decode(errors="replace"), tracer.returncode)

    @staticmethod
    def wait_for_stop(trace, tracer):
        """The program's process ID once strace has stopped it; None when it ended first."""
        deadline = time.monotonic() + RUN_TIMEOUT
        while time.monotonic() < deadline:
            if stopped_in(trace):
                with open(f"/proc/{tracer.pid}/task/{tracer.pid}/children",
                          encoding="ascii") as children:
                    return int(children.read().split()[0])
            if tracer.poll() is not None:
                return None
            time.sleep(0.001)
        raise AssertionError("the program was neither stopped nor ended")

    @staticmethod
    def swap(base, part):
        """As the user would: moves `part` aside and puts a link of theirs to root's copy in its
        place (where its folder is there)."""
        path = os.path.join(base, "user", part)
        if not os.path.isdir(os.path.dirname(path)):
            return
        if os.path.lexists(path):
            os.rename(path, path + ".moved")
        os.symlink(os.path.join(base, "root", part), path)
        os.lchown(path, NOBODY, NOBODY)

    def broken(self, base, before, stdout, returncode):
        """What of the invariants a finished run broke, "" for nothing."""
        if snapshot(os.path.join(base, "root")) != before:
            return "root's tree changed"
        records = records_in(os.path.join(base, "user"), self.record)
        if returncode not in (0, 2):
            return f"exit status {returncode}"
        stored = stdout == self.expected_dialogue + success()
        if stored != (returncode == 0) or (not stored and "\nFailed to store config\n" not in
                                           stdout[len(self.expected_dialogue):]):
            return f"exit status {returncode} after {stdout[len(self.expected_dialogue):]!r}"
        if (returncode == 0) != bool(records):
            return f"exit status {returncode} with the record in {records}"
        for record in records:
            status = os.stat(record)
            if status.st_uid != NOBODY or stat.S_IMODE(status.st_mode) & 0o007:
                return f"the record {record} is {status.st_uid}'s, mode {status.st_mode:o}"
        return ""

    def test_a_swap_after_any_call_of_the_store_changes_nothing_of_roots(self):
        jobs = [(as_root, again, call, number, part)
                for as_root in (True, False)
                for again in (False, True)
                for call, number in self.calibrate(as_root, again)
                for part in PARTS]
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            outcomes = list(pool.map(lambda job: (job, self.swapped_run(*job)), jobs))
        broken = [f"{'root' if job[0] else 'user'}, {'again' if job[1] else 'first run'}, "
                  f"after {job[2]} #{job[3]}, {job[4]}: {why}" for job, why in outcomes if why]
        self.assertEqual([], broken)

    def test_root_writes_nothing_of_roots_while_the_user_swaps_the_folder_in_a_loop(self):
        for run in range(10):
            with self.subTest(run=run):
                base = self.scene(f"loop-{run}")
                config = os.path.join(base, "user", "home", ".config")
                os.symlink(os.path.join(base, "root", "home", ".config", "tessaral-uploader"),
                           os.path.join(config, "decoy"))
                os.lchown(os.path.join(config, "decoy"), NOBODY, NOBODY)
                before = snapshot(os.path.join(base, "root"))
                swapper = start_swapper(config)
                try:
                    stdin, self.expected_dialogue = self.dialogue()
                    done = subprocess.run(
                        [self.program], input=stdin.encode(), capture_output=True,
                        env=self.store_environment(HOME=os.path.join(base, "user", "home"),
                                                   XDG_CONFIG_HOME=None),
                        cwd=self.root, timeout=RUN_TIMEOUT, check=False)
                finally:
                    os.kill(swapper, signal.SIGKILL)
                    os.waitpid(swapper, 0)
                self.assertEqual("", self.broken(base, before, done.stdout.decode(),
                                                 done.returncode))


if __name__ == "__main__":
    main()
