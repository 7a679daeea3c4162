"""Debian's nginx as the benchmark's instance: 127.0.0.1:443 of the benchmark's own network
namespace, answering the setup's two probes with 200 and everything else with 404.

It serves HTTP/2 and HTTP/1.1 over TLS 1.2 and 1.3 with the test instance's server certificate
(signed by the test CA that the benchmark's store copy adds), writes every request to its access
log, and runs as one process in the foreground (no master, no daemon) that the kernel kills when
the benchmark ends (setpriv --pdeathsig), so it never outlives the run.
"""

import os
import shutil
import socket
import subprocess
import sys
import time

PORT = 443
ADDRESS = "127.0.0.1"
READY_SECONDS = 10


def _fail(text):
    sys.exit(f"bench: {text}")


def _config(folder, cert, key, routes):
    locations = "".join(f"    location = {path} {{ return {status}; }}\n"
                        for path, status in routes.items())
    return (
        "daemon off;\n"
        "master_process off;\n"
        f"pid {folder}/nginx.pid;\n"
        f"lock_file {folder}/nginx.lock;\n"
        f"error_log {folder}/error.log warn;\n"
        "events { worker_connections 64; }\n"
        "http {\n"
        f"  access_log {folder}/access.log;\n"
        f"  client_body_temp_path {folder}/body;\n"
        f"  proxy_temp_path {folder}/proxy;\n"
        f"  fastcgi_temp_path {folder}/fastcgi;\n"
        f"  uwsgi_temp_path {folder}/uwsgi;\n"
        f"  scgi_temp_path {folder}/scgi;\n"
        "  server {\n"
        f"    listen {ADDRESS}:{PORT} ssl http2;\n"
        f"    ssl_certificate {cert};\n"
        f"    ssl_certificate_key {key};\n"
        "    ssl_protocols TLSv1.2 TLSv1.3;\n"
        f"{locations}"
        "    location / { return 404; }\n"
        "  }\n"
        "}\n")


class Nginx:
    """nginx in folder, serving routes ({path: status}) with the certificate and key."""

    def __init__(self, folder, cert, key, routes):
        self.binary = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.access(self.binary, os.X_OK):
            _fail("nginx is missing (bash scripts/install-deps bench)")
        self.folder = folder
        os.makedirs(folder)
        self.conf = os.path.join(folder, "nginx.conf")
        with open(self.conf, "w", encoding="ascii") as f:
            f.write(_config(folder, cert, key, routes))
        self.access_log = os.path.join(folder, "access.log")
        self.proc = None

    def version(self):
        done = subprocess.run([self.binary, "-v"], check=False, capture_output=True, text=True)
        return done.stderr.strip().removeprefix("nginx version: nginx/")

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        check = subprocess.run([self.binary, "-t", "-q", "-c", self.conf, "-p", self.folder],
                               check=False, capture_output=True, text=True)
        if check.returncode != 0:
            _fail(f"nginx refused its configuration: {check.stderr.strip()}")
        self.proc = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", "--", self.binary, "-c", self.conf, "-p",
             self.folder], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        deadline = time.monotonic() + READY_SECONDS
        while True:
            try:
                with socket.create_connection((ADDRESS, PORT), timeout=1):
                    return
            except OSError:
                if self.proc.poll() is not None:
                    _fail(f"nginx ended at start: {self.proc.stderr.read().decode().strip()}")
                if time.monotonic() > deadline:
                    self.stop()
                    _fail(f"nginx did not answer on {ADDRESS}:{PORT} within {READY_SECONDS} s")
                time.sleep(0.01)

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc.stderr.close()
            self.proc = None

    def requests(self):
        """The request lines of the access log, in order."""
        try:
            with open(self.access_log, encoding="utf-8", errors="replace") as f:
                return [line.split('"')[1] for line in f if line.count('"') >= 2]
        except FileNotFoundError:
            return []
