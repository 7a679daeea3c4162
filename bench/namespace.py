"""The benchmark's private mount and network namespaces, and its checks that the machine's own
files stay as they were.

The benchmark runs in a mount namespace whose mounts are private and a network namespace of its
own, where only the loopback device exists (`unshare --mount --propagation private --net`):
its nginx listens on 127.0.0.1:443 there without taking the machine's port, and no request can
leave the machine. Inside, it bind-mounts its own files over /etc/hosts (the instance's host name
on 127.0.0.1), /etc/resolv.conf (a name server on 127.0.0.1, where nothing answers, so that no
name is looked up elsewhere) and /etc/ssl/certs (bench/private_store.py). The machine's files
are never written: before and after the run the benchmark takes a snapshot of each (entries,
link targets, contents, modes, mounts) and fails when the two differ.
"""

import hashlib
import os
import shutil
import subprocess
import sys

HOSTS = "/etc/hosts"
RESOLV_CONF = "/etc/resolv.conf"
SYSTEM_STORE = "/etc/ssl/certs"
WATCHED = (SYSTEM_STORE, HOSTS, RESOLV_CONF)
UNSHARE = ("unshare", "--mount", "--propagation", "private", "--net", "--")


def fail(text):
    sys.exit(f"bench: {text}")


def mount_lines(pid, path):
    """The lines of the process's mountinfo whose mount point is path."""
    with open(f"/proc/{pid}/mountinfo", encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f if line.split()[4] == path]


def _entry(full):
    info = os.lstat(full)
    if os.path.islink(full):
        return ("link", os.readlink(full))
    if os.path.isdir(full):
        return ("dir", info.st_mode)
    with open(full, "rb") as f:
        return ("file", info.st_mode, hashlib.sha256(f.read()).hexdigest())


def snapshot(paths=WATCHED):
    """What is at each path (a folder with everything in it): every entry with its kind, link
    target or content hash and mode, and the mounts on it. Two equal snapshots mean the files
    were left as they were."""
    entries = {}
    mounts = {}
    for path in paths:
        mounts[path] = mount_lines("self", path)
        entries[path] = _entry(path)
        for folder, dirs, files in os.walk(path):
            for name in sorted(dirs + files):
                full = os.path.join(folder, name)
                entries[full] = _entry(full)
    return {"entries": entries, "mounts": mounts}


def describe_changes(before, after):
    changed = sorted(k for k in before["entries"].keys() | after["entries"].keys()
                     if before["entries"].get(k) != after["entries"].get(k))
    text = ", ".join(changed[:5]) + (" ..." if len(changed) > 5 else "")
    for path, lines in after["mounts"].items():
        if before["mounts"].get(path) != lines:
            text += f"; mounts on {path} now: {lines}"
    return text


def require_private_namespace():
    """Ends the benchmark with a clear message where it cannot make its namespaces."""
    if os.geteuid() != 0:
        fail("needs root: it runs in private mount and network namespaces (unshare --mount "
             "--net), mounts its own trust store and hosts file there and measures nothing "
             "without them")
    for tool in ("unshare", "mount", "openssl", "ip", "setpriv"):
        if shutil.which(tool) is None:
            fail(f"{tool} is missing; the benchmark needs it for its private namespaces "
                 "(bash scripts/install-deps bench)")
    done = subprocess.run([*UNSHARE, "true"], check=False, capture_output=True, text=True)
    if done.returncode != 0:
        fail("cannot make private mount and network namespaces "
             f"({done.stderr.strip() or 'unshare --mount --net failed'}); it measures nothing "
             "else")


def run_in_private_namespace(argv):
    """Runs argv in new mount and network namespaces with private mounts; its exit status."""
    return subprocess.run([*UNSHARE, *argv], check=False).returncode


def enter(host_pid):
    """Checks that this process runs in namespaces of its own and brings up its loopback."""
    for kind in ("mnt", "net"):
        if os.readlink(f"/proc/self/ns/{kind}") == os.readlink(f"/proc/{host_pid}/ns/{kind}"):
            fail(f"not in a {kind} namespace of its own; run bench/bench.py without --inside")
    done = subprocess.run(["ip", "link", "set", "lo", "up"], check=False, capture_output=True,
                          text=True)
    if done.returncode != 0:
        fail(f"cannot bring up the loopback device of its network namespace: {done.stderr}")


class PrivateFile:
    """A file of the benchmark's, bind-mounted over a file of the machine's inside the private
    mount namespace."""

    def __init__(self, target, copy, text):
        self.target = os.path.realpath(target)
        self.copy = copy
        with open(copy, "w", encoding="utf-8") as f:
            f.write(text)
        self.mounted = False

    def mount(self, host_pid):
        host_mounts = mount_lines(host_pid, self.target)
        done = subprocess.run(["mount", "--bind", self.copy, self.target], check=False,
                              capture_output=True, text=True)
        if done.returncode != 0:
            fail(f"mount --bind of {self.copy} over {self.target} failed: {done.stderr.strip()}")
        self.mounted = True
        with open(self.target, encoding="utf-8") as seen, \
                open(self.copy, encoding="utf-8") as wanted:
            if seen.read() != wanted.read():
                fail(f"the private {self.target} is not seen after mounting it")
        if mount_lines(host_pid, self.target) != host_mounts:
            fail(f"the mount of the private {self.target} reached the machine")

    def unmount(self):
        if self.mounted:
            subprocess.run(["umount", self.target], check=False)
            self.mounted = False


class MemoryFolder:
    """A small tmpfs mounted on an empty folder of the benchmark's, inside the private mount
    namespace: a configuration folder whose fsyncs wait for no disk."""

    def __init__(self, path):
        self.path = path
        os.makedirs(path)
        self.mounted = False

    def mount(self, host_pid):
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,mode=0700", "tmpfs",
                               self.path], check=False, capture_output=True, text=True)
        if done.returncode != 0:
            fail(f"mounting a tmpfs on {self.path} failed: {done.stderr.strip()}")
        self.mounted = True
        if mount_lines(host_pid, self.path):
            fail(f"the tmpfs on {self.path} reached the machine")

    def unmount(self):
        if self.mounted:
            subprocess.run(["umount", self.path], check=False)
            self.mounted = False


def hosts_with(name, address):
    """The machine's /etc/hosts with one more line naming address for name."""
    with open(HOSTS, encoding="utf-8") as f:
        text = f.read()
    if text and not text.endswith("\n"):
        text += "\n"
    return text + f"{address} {name}\n"
