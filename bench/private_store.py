"""The benchmark's own copy of the system trust store, seen at /etc/ssl/certs in a private mount
namespace.

Users' programs trust the system's store: OpenSSL's hashed directory /etc/ssl/certs and the
bundle ca-certificates.crt in it. The benchmark trusts the same, plus the test instance's CA,
without touching the machine's store: it copies /etc/ssl/certs (symbolic links kept as links),
adds the test CA as update-ca-certificates would (a PEM file, appended to the bundle, hashed with
`openssl rehash`), and bind-mounts the copy over /etc/ssl/certs inside a mount namespace of its
own whose mounts are private (bench/namespace.py), so that nothing of it reaches the host.
"""

import os
import re
import shutil
import subprocess

from namespace import SYSTEM_STORE, fail as _fail, mount_lines as _mount_lines

BUNDLE = "ca-certificates.crt"
TEST_CA_FILE = "tessaral-bench-test-ca.pem"
HASHED_NAME = re.compile(r"[0-9a-f]{8}\.[0-9]+")


def _count_certificates(path):
    with open(path, encoding="ascii", errors="replace") as f:
        return sum(1 for line in f if line.startswith("-----BEGIN CERTIFICATE-----"))


def _hashed_names(folder):
    return {n for n in os.listdir(folder) if HASHED_NAME.fullmatch(n)}


class StoreCopy:
    """A copy of the system store with the test CA added, in folder."""

    def __init__(self, folder, ca_file):
        self.folder = folder
        shutil.copytree(SYSTEM_STORE, folder, symlinks=True)
        self.roots = _count_certificates(os.path.join(folder, BUNDLE))
        hashed_before = _hashed_names(folder)
        shutil.copyfile(ca_file, os.path.join(folder, TEST_CA_FILE))
        with open(ca_file, encoding="ascii") as src, \
                open(os.path.join(folder, BUNDLE), "a", encoding="ascii") as bundle:
            bundle.write(src.read())
        done = subprocess.run(["openssl", "rehash", "."], cwd=folder, check=False,
                              capture_output=True, text=True)
        added = _hashed_names(folder) - hashed_before
        if done.returncode != 0 or len(added) != 1:
            _fail(f"openssl rehash of the store copy added {sorted(added)}, not one link for the "
                  f"test CA: {done.stderr.strip()}")
        self.hashed_roots = len(hashed_before)
        self.test_ca_link = added.pop()
        self.mounted = False

    def mount(self, host_pid):
        """Mounts the copy over /etc/ssl/certs and checks that the host does not see it."""
        host_mounts = _mount_lines(host_pid, SYSTEM_STORE)
        done = subprocess.run(["mount", "--bind", self.folder, SYSTEM_STORE], check=False,
                              capture_output=True, text=True)
        if done.returncode != 0:
            _fail(f"mount --bind of the store copy failed: {done.stderr.strip()}")
        self.mounted = True
        if not os.path.exists(os.path.join(SYSTEM_STORE, self.test_ca_link)):
            _fail("the store copy is not seen at /etc/ssl/certs after mounting it")
        host_view = f"/proc/{host_pid}/root{SYSTEM_STORE}"
        if os.path.lexists(os.path.join(host_view, TEST_CA_FILE)) or _mount_lines(
                host_pid, SYSTEM_STORE) != host_mounts:
            _fail("the store copy's mount reached the host's /etc/ssl/certs")

    def unmount(self):
        if self.mounted:
            subprocess.run(["umount", SYSTEM_STORE], check=False)
            self.mounted = False

    def description(self):
        return (f"system store copy at {SYSTEM_STORE} ({self.roots} roots + test CA, in "
                f"{BUNDLE} and the hashed directory), private mount namespace")
