#!/usr/bin/env python3
"""Times a whole setup of tessaral-uploader next to curl and a plain libcurl client.

    python3 bench/bench.py [--runs N] [--round-trip MS]      (as root; by hand, not in CI)

Builds the program from this worktree as the Debian package builds it (build-bench/, the flags of
dpkg-buildflags with all hardening features), bench/client.c and bench/measure.c, then re-runs
itself in new mount and network namespaces (unshare), where it makes everything it measures
against and nothing leaves them:

- a copy of /etc/ssl/certs with the test CA added as update-ca-certificates adds one (a PEM file,
  appended to the bundle, hashed), and an /etc/hosts naming the two instances, bind-mounted over
  the machine's inside the private mount namespace only;
- Debian's nginx on 127.0.0.1:443 (the local instance), and a second nginx on 127.1.0.2:443 in a
  network namespace of its own, joined to this one by a vde wire whose wirefilter delays each
  direction by half the round trip (the far instance). Both answer the setup's two probe paths
  with 200.

Three sides make the same four requests (/ledgera and /institution/42, twice each):
- the setup: the built program, all nine answers piped in, the configuration stored;
- curl: one `curl` command given the four URLs, with its defaults (it reuses one connection);
- the client: bench/client.c, a new libcurl easy handle per request with libcurl's defaults.
No side gets SSL_CERT_FILE, SSL_CERT_DIR, CURL_CA_BUNDLE or a proxy: each trusts the system's store
as it was built to. Every run is a fresh child of bench/measure.c, which reports its wall-clock
time and its peak RSS; the sides run in alternating rounds, so that they see the same load.
Prints the run's context and one Markdown table of medians with the goals, as docs/benchmark.md
shows them; ends with status 1 when a goal is missed. Everything it starts stops with it (parent
death signal, or the end of its standard input), and the whole run within --limit seconds.
"""

import argparse
import datetime
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PATHS = ("/ledgera", "/institution/42")
LOCAL = ("rhineland.tessaral.org", "127.0.0.1")
FAR = ("far.tessaral.org", "127.1.0.2")
NEAR_END = "127.1.0.1"
STORE = "/etc/ssl/certs"
BUNDLE = "ca-certificates.crt"
MIB = 1024 * 1024
LONG_ANSWERS = (1 * MIB, 64 * MIB)
REFUSALS = 10_000
SUCCESS = b"Great! Your configuration has been stored."
NEXT_QUESTION = b"Please enter ID of your institution."
DROPPED_VARIABLES = ("SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "CURL_HOME", "https_proxy",
                     "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                     "no_proxy", "NO_PROXY")
# Goals, as ratios of figures of the same run (docs/benchmark.md says why each is where it is).
GOALS = {"time local client": 1.2, "time far client": 1.2, "time local curl": 4.0,
         "time far curl": 2.2, "rss client": 1.2, "rss curl": 1.2, "long answer": 2.2,
         "refusals": 1.05}


def fail(text):
    sys.exit(f"bench: {text}")


def run(argv, **kwargs):
    done = subprocess.run(argv, check=False, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        fail(f"{' '.join(argv)} failed: {(done.stderr or done.stdout).strip()[-2000:]}")
    return done.stdout


HELPERS = []


def keep(argv, **kwargs):
    """Starts a helper that ends with this process: killed when it dies, and given a standard
    input that ends then. stop_helpers() ends them all and waits for them."""
    HELPERS.append(subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--", *argv],
                                    stdin=subprocess.PIPE, **kwargs))
    return HELPERS[-1]


def stop_helpers():
    for helper in reversed(HELPERS):
        helper.kill()
        helper.wait()


def wait_for(what, ready, seconds=10):
    deadline = time.monotonic() + seconds
    while not ready():
        if time.monotonic() > deadline:
            fail(f"{what} was not ready within {seconds} s")
        time.sleep(0.01)


# ---------------------------------------------------------------------------------------------
# Building, outside the namespaces


def build(build_dir):
    run(["bash", "scripts/install-deps", "bench"], cwd=ROOT)
    env = dict(os.environ, DEB_BUILD_MAINT_OPTIONS="hardening=+all")
    flag = {name: run(["dpkg-buildflags", "--get", name], env=env).strip()
            for name in ("CPPFLAGS", "CFLAGS", "CXXFLAGS", "LDFLAGS")}
    run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=None",
         "-DTESSARAL_TESTS=OFF", f"-DCMAKE_CXX_FLAGS={flag['CPPFLAGS']} {flag['CXXFLAGS']}",
         f"-DCMAKE_EXE_LINKER_FLAGS={flag['LDFLAGS']}"])
    run(["cmake", "--build", build_dir, "-j", "8", "--target", "tessaral-uploader"])
    curl_flags = run(["pkg-config", "--cflags", "--libs", "libcurl"]).split()
    for name, libs in (("client", curl_flags), ("measure", [])):
        run(["cc", *flag["CPPFLAGS"].split(), *flag["CFLAGS"].split(), "-Wall", "-Wextra",
             "-Werror", "-o", os.path.join(build_dir, name),
             os.path.join(ROOT, "bench", f"{name}.c"), *flag["LDFLAGS"].split(), *libs])


# ---------------------------------------------------------------------------------------------
# The namespaces' contents


def mount_store(work, ca_file):
    """Mounts a copy of the system store with the test CA added over /etc/ssl/certs; returns the
    number of roots it had."""
    copy = os.path.join(work, "certs")
    shutil.copytree(STORE, copy, symlinks=True)
    shutil.copyfile(ca_file, os.path.join(copy, "tessaral-bench-ca.pem"))
    with open(os.path.join(copy, BUNDLE), "a+", encoding="ascii") as bundle, \
            open(ca_file, encoding="ascii") as ca:
        bundle.seek(0)
        roots = bundle.read().count("-----BEGIN CERTIFICATE-----")
        bundle.write(ca.read())
    run(["openssl", "rehash", copy])
    run(["mount", "--bind", copy, STORE])
    return roots


def mount_hosts(work):
    with open("/etc/hosts", encoding="utf-8") as f:
        text = f.read().rstrip("\n") + "\n"
    path = os.path.join(work, "hosts")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text + "".join(f"{address} {name}\n" for name, address in (LOCAL, FAR)))
    run(["mount", "--bind", path, "/etc/hosts"])


def make_far_end(work, round_trip_ms, limit):
    """A network namespace joined to this one by a wire that delays each direction by half the
    round trip: tap tapc here on a vde hub, whose wirefilter plugs into tap taps there. Only
    127.1.0.1 (here) and 127.1.0.2 (there) are on the wire; returns the command prefix that runs
    a program there."""
    holder = keep(["unshare", "--net", "sleep", str(limit)])
    netns = f"/proc/{holder.pid}/ns/net"
    wait_for("the far end's namespace",
             lambda: os.readlink(netns) != os.readlink("/proc/self/ns/net"))
    there = ["nsenter", f"--net={netns}"]
    hub = os.path.join(work, "hub")
    log = open(os.path.join(work, "wire.log"), "w", encoding="utf-8")  # pylint: disable=R1732
    keep(["vde_switch", "--hub", "--tap", "tapc", "--sock", hub], stdout=log, stderr=log)
    wait_for("vde_switch", lambda: os.path.exists(os.path.join(hub, "ctl")))
    keep([*there, "wirefilter", "-v", f"{hub}:tap://taps", "-d", str(round_trip_ms // 2)],
         stdout=log, stderr=log)
    wait_for("wirefilter", lambda: subprocess.run([*there, "ip", "link", "show", "taps"],
                                                  check=False, capture_output=True).returncode == 0)

    def mac(prefix, device):
        return run([*prefix, "ip", "-o", "link", "show", device]).split("link/ether ")[1].split()[0]

    # 127.0.0.0/8 is local on lo by default; only 127.0.0.1 stays so, the rest may use the wire.
    ends = (([], "tapc", NEAR_END, FAR[1], mac(there, "taps")),
            (there, "taps", FAR[1], NEAR_END, mac([], "tapc")))
    for prefix, device, mine, peer, peer_mac in ends:
        for argv in (["ip", "link", "set", "lo", "up"],
                     ["ip", "route", "del", "table", "local", "127.0.0.0/8", "dev", "lo"],
                     ["sysctl", "-qw", "net.ipv4.conf.all.route_localnet=1",
                      f"net.ipv4.conf.{device}.route_localnet=1"],
                     ["ip", "address", "add", f"{mine}/32", "dev", device],
                     ["ip", "link", "set", device, "up"],
                     ["ip", "route", "add", f"{peer}/32", "dev", device, "src", mine],
                     ["ip", "neigh", "replace", peer, "lladdr", peer_mac, "dev", device, "nud",
                      "permanent"]):
            run([*prefix, *argv])
    return there


def start_nginx(work, name, address, cert, key, prefix=()):
    """nginx in the foreground on address:443, answering the probe paths with 200 and all else
    with 404; returns its access log."""
    folder = os.path.join(work, name)
    os.makedirs(folder)
    locations = "".join(f"    location = {path} {{ return 200; }}\n" for path in PATHS)
    temp = "".join(f"  {kind}_temp_path {folder}/{kind};\n"
                   for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w", encoding="ascii") as f:
        f.write(f"daemon off;\nmaster_process off;\npid {folder}/pid;\nlock_file {folder}/lock;\n"
                f"error_log {folder}/error.log warn;\nevents {{ worker_connections 64; }}\n"
                f"http {{\n  access_log {folder}/access.log;\n{temp}  server {{\n"
                f"    listen {address}:443 ssl http2;\n    ssl_protocols TLSv1.2 TLSv1.3;\n"
                f"    ssl_certificate {cert};\n"
                f"    ssl_certificate_key {key};\n{locations}    location / {{ return 404; }}\n"
                "  }\n}\n")
    server = keep([*prefix, "nginx", "-c", conf, "-p", folder], stderr=subprocess.DEVNULL)

    def answers():
        if server.poll() is not None:
            fail(f"nginx ended at start; see {folder}/error.log")
        try:
            with socket.create_connection((address, 443), timeout=1):
                return True
        except OSError:
            return False

    wait_for(f"nginx on {address}:443", answers)
    return os.path.join(folder, "access.log")


# ---------------------------------------------------------------------------------------------
# Runs


class Sample:
    def __init__(self, result, out):
        nanoseconds, kib, status = (int(field) for field in result.split())
        self.seconds, self.kib, self.status, self.out = nanoseconds / 1e9, kib, status, out


def spawn(measure, argv, env, stdin_bytes=b""):
    """Runs argv once under the launcher, with stdin_bytes on a pipe and SIGPIPE and SIGXFSZ at
    their defaults, as from a shell."""
    fds = {"in": os.pipe(), "out": os.pipe(), "result": os.pipe()}
    devnull = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, fds["in"][0], 0), (os.POSIX_SPAWN_DUP2, fds["out"][1], 1),
               (os.POSIX_SPAWN_DUP2, devnull, 2), (os.POSIX_SPAWN_DUP2, fds["result"][1], 3)]
    pid = os.posix_spawn(measure, [measure, *argv], env, file_actions=actions,
                         setsigdef=(signal.SIGPIPE, signal.SIGXFSZ))
    for fd in (fds["in"][0], fds["out"][1], fds["result"][1], devnull):
        os.close(fd)
    out = []

    def write():
        try:
            view = memoryview(stdin_bytes)
            while view:
                view = view[os.write(fds["in"][1], view):]
        except BrokenPipeError:
            pass  # the program stopped reading; what it read is what counts
        os.close(fds["in"][1])

    threads = [threading.Thread(target=write, daemon=True),
               threading.Thread(target=lambda: out.append(read_all(fds["out"][0])), daemon=True)]
    for thread in threads:
        thread.start()
    result = read_all(fds["result"][0]).decode()
    for thread in threads:
        thread.join()
    if os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) != 0 or not result:
        fail(f"the launcher failed for {argv[0]}")
    return Sample(result, out[0])


def read_all(fd):
    chunks = []
    while chunk := os.read(fd, 1 << 16):
        chunks.append(chunk)
    os.close(fd)
    return b"".join(chunks)


class Bench:
    """The three sides, with the answers and folders of the setup's runs."""

    def __init__(self, args, work):
        self.args, self.work, self.runs = args, work, 0
        build_dir = os.path.abspath(args.build)
        self.binary = os.path.join(build_dir, "tessaral-uploader")
        self.client = os.path.join(build_dir, "client")
        self.measure = os.path.join(build_dir, "measure")
        self.env = {k: v for k, v in os.environ.items() if k not in DROPPED_VARIABLES}
        self.folders = [os.path.join(work, name) for name in ("metadata", "media")]
        for folder in self.folders:
            os.makedirs(folder)

    def urls(self, host):
        return [f"https://{host}{path}" for path in PATHS * 2]

    def setup(self, host, answers):
        """A run of the program with a new, empty configuration folder."""
        self.runs += 1
        env = dict(self.env, XDG_CONFIG_HOME=os.path.join(self.work, f"config-{self.runs}"))
        os.makedirs(env["XDG_CONFIG_HOME"])
        return spawn(self.measure, [self.binary], env, answers)

    def answers(self, host, refusals=0):
        lines = [f"https://{host}", "anna", "42", "anna@museum.example", "token-1234",
                 "AbbeyArchiveTsv", *self.folders]
        return ("\n".join(lines) + "\n").encode() + b"x\n" * refusals + b"y\n"

    def sides(self, host):
        """The three sides' runs against host: {name: function making one run}."""
        curl = [shutil.which("curl"), "-q", "-s", "-w", "%{http_code}\\n"]
        for url in self.urls(host):
            curl += ["-o", "/dev/null", url]
        return {"setup": lambda: self.setup(host, self.answers(host)),
                "client": lambda: spawn(self.measure, [self.client, *self.urls(host)], self.env),
                "curl": lambda: spawn(self.measure, curl, self.env)}

    def check(self, host, log):
        """Each side ends as it should, making four requests that the instance answers."""
        for name, make in self.sides(host).items():
            before = count_lines(log)
            sample = make()
            made = count_lines(log) - before
            good = SUCCESS in sample.out if name == "setup" else sample.out.split() == [b"200"] * 4
            if sample.status != 0 or not good or made != 4:
                fail(f"{name} against {host}: exit {sample.status}, {made} requests, output "
                     f"{sample.out[-1000:]!r}")


def count_lines(path):
    with open(path, "rb") as f:
        return f.read().count(b"\n")


def rounds(runs, makers):
    """Runs each maker once a round, after one warm-up round: {name: [samples]}."""
    for make in makers.values():
        make()
    samples = {name: [] for name in makers}
    for _ in range(runs):
        for name, make in makers.items():
            samples[name].append(make())
    return samples


def median(samples, field):
    return statistics.median(getattr(s, field) for s in samples)


def round_trip(address):
    """The median time of ten TCP connects to address:443: one round trip each."""
    times = []
    for _ in range(10):
        start = time.perf_counter()
        with socket.create_connection((address, 443), timeout=5):
            times.append(time.perf_counter() - start)
    return statistics.median(times)


# ---------------------------------------------------------------------------------------------
# The run


def measure_all(bench):
    rows = []

    def row(figure, ours, peer, key=None, fmt=lambda v: f"{v * 1000:.1f} ms", ratio=None):
        ratio = ours / peer if ratio is None else ratio
        goal = GOALS.get(key)
        result = "" if goal is None else "met" if ratio <= goal else "MISSED"
        rows.append((figure, fmt(ours), fmt(peer), f"{ratio:.2f}",
                     "" if goal is None else f"<= {goal}", result))

    def mib(kib):
        return f"{kib / 1024:.1f} MiB"

    makers = {}
    for where, (host, _) in (("local", LOCAL), ("far", FAR)):
        makers.update({f"{name} {where}": make for name, make in bench.sides(host).items()})
    print(f"bench: timing the three sides, {bench.args.runs} rounds", file=sys.stderr)
    times = rounds(bench.args.runs, makers)
    link = f"{bench.args.round_trip} ms link"
    for where, label in (("local", "locally"), ("far", f"on the {link}")):
        ours = median(times[f"setup {where}"], "seconds")
        row(f"setup vs the libcurl client, {label}: time", ours,
            median(times[f"client {where}"], "seconds"), f"time {where} client")
        row(f"setup vs one curl command, {label}: time", ours,
            median(times[f"curl {where}"], "seconds"), f"time {where} curl")
    ours = median(times["setup local"], "kib")
    for peer in ("client", "curl"):
        name = "the libcurl client" if peer == "client" else "one curl command"
        row(f"setup vs {name}: peak RSS",
            ours, median(times[f"{peer} local"], "kib"), f"rss {peer}", mib)

    print("bench: long answers and refused answers", file=sys.stderr)
    host = LOCAL[0]
    sizes = (4, *LONG_ANSWERS)
    long_runs = rounds(bench.args.runs, {size: lambda size=size: bench.setup(
        host, f"https://{host}\n".encode() + b"a" * size + b"\n") for size in sizes})
    for size in sizes:
        if long_runs[size][0].status != 2 or NEXT_QUESTION not in long_runs[size][0].out:
            fail(f"a {size}-byte user name was not taken (exit {long_runs[size][0].status})")
    base = median(long_runs[4], "kib")
    for size in LONG_ANSWERS:
        grown = median(long_runs[size], "kib") - base
        row(f"a {size // MIB} MiB user name: peak RSS above a 4-byte one's vs its length",
            grown, size / 1024, "long answer", mib,
            grown * 1024 / size)
    refused = rounds(bench.args.runs, {
        count: lambda count=count: bench.setup(host, bench.answers(host, count))
        for count in (0, REFUSALS)})
    if SUCCESS not in refused[REFUSALS][0].out:
        fail(f"the setup with {REFUSALS} refused answers failed")
    row(f"{REFUSALS:,} refused answers vs none: peak RSS", median(refused[REFUSALS], "kib"),
        median(refused[0], "kib"), "refusals", mib)
    row(f"{REFUSALS:,} refused answers vs none: time", median(refused[REFUSALS], "seconds"),
        median(refused[0], "seconds"))
    return rows


def context(args, roots, rtt, load):
    with open("/proc/cpuinfo", encoding="utf-8") as f:
        cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")),
                   "unknown CPU")
    with open("/etc/os-release", encoding="utf-8") as f:
        system = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    nginx = subprocess.run(["nginx", "-v"], check=False, capture_output=True, text=True).stderr
    commit = subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"], check=False,
                            capture_output=True, text=True).stdout.strip()
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return [
        f"{now}, {system.get('PRETTY_NAME', '?').strip(chr(34))}, {cpu}: {os.cpu_count()} cores, "
        f"this run on {len(os.sched_getaffinity(0))} of them; load average "
        f"{load[0]:.2f} before, {os.getloadavg()[0]:.2f} after; medians of {args.runs} rounds.",
        f"tessaral-uploader built from commit {commit} with the Debian package's flags "
        "(dpkg-buildflags, hardening=+all), and so is bench/client.c.",
        f"{run(['curl', '--version']).splitlines()[0]}; the client links the same libcurl.",
        f"Instances: {nginx.strip().removeprefix('nginx version: ')} on {LOCAL[1]}:443 "
        f"(local) and on {FAR[1]}:443 behind the vde wire (far; TCP connect measured "
        f"{rtt * 1000:.1f} ms, wirefilter -d {args.round_trip // 2} each way).",
        f"Trust store of all sides: {STORE} with {roots} roots plus the test CA, "
        "bundle and hashed folder; no SSL_CERT_FILE, SSL_CERT_DIR, CURL_CA_BUNDLE or proxy.",
    ]


def measure_in(args, work, make_certificates):
    """Makes the store, the names, the instances and the wire in work, checks the sides and
    measures them; returns the rows and the context lines."""
    certs = os.path.join(work, "ca")
    os.makedirs(certs)
    make_certificates(certs)
    cert, key = os.path.join(certs, "server.pem"), os.path.join(certs, "server.key")
    mount_hosts(work)
    log = start_nginx(work, "local", LOCAL[1], cert, key)
    untrusted = subprocess.run(["curl", "-q", "-s", f"https://{LOCAL[0]}{PATHS[0]}"],
                               check=False).returncode
    if untrusted != 60:
        fail(f"curl gave exit {untrusted}, not 60, before the test CA was in the store")
    roots = mount_store(work, os.path.join(certs, "ca.pem"))
    far_log = start_nginx(work, "far", FAR[1], cert, key,
                          make_far_end(work, args.round_trip, args.limit))
    bench = Bench(args, work)
    for (host, _), access_log in ((LOCAL, log), (FAR, far_log)):
        bench.check(host, access_log)
    rtt = round_trip(FAR[1])
    return measure_all(bench), (roots, rtt)


def inside(args):
    # The whole run, and so all it started, ends within the limit.
    signal.signal(signal.SIGALRM, lambda *_: fail(f"the run took more than {args.limit} s"))
    signal.alarm(args.limit)
    load = os.getloadavg()
    sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
    from testinstance import make_certificates  # pylint: disable=import-outside-toplevel
    run(["ip", "link", "set", "lo", "up"])
    with tempfile.TemporaryDirectory(prefix="tessaral-bench-") as work:
        try:
            rows, (roots, rtt) = measure_in(args, work, make_certificates)
        finally:
            stop_helpers()
    print("\n".join(f"- {line}" for line in context(args, roots, rtt, load)))
    print("\n| figure | tessaral-uploader | peer | ratio | goal | result |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    return 1 if any(r[-1] == "MISSED" for r in rows) else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=21, help="rounds per figure (medians)")
    ap.add_argument("--round-trip", type=int, default=50, help="the far link's, in ms")
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--limit", type=int, default=1800, help="seconds the whole run may take")
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.inside:
        return inside(args)
    if os.geteuid() != 0:
        fail("needs root: it measures in mount and network namespaces of its own (unshare)")
    print("bench: building", file=sys.stderr)
    build(args.build)
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "--net", "--",
                           sys.executable, os.path.abspath(__file__), *sys.argv[1:], "--inside"],
                          check=False).returncode


if __name__ == "__main__":
    sys.exit(main())
