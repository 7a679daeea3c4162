#!/usr/bin/env python3
"""Times tessaral-uploader against Debian's nginx, against curl and against a libcurl floor.

The setup's instance is Debian's nginx on 127.0.0.1:443 (bench/nginx.py), reached without a proxy
as users reach their instance: the host name is in a private /etc/hosts, the test CA in a
private copy of the system's trust store, both bind-mounted in private mount and network
namespaces (bench/namespace.py, bench/private_store.py); the machine's own store, hosts file and
resolver configuration are never changed, and are checked to be as they were after the run. This
needs root, unshare and nginx; without them the benchmark stops rather than measure something else.
A second row runs the same setup against the Python test instance through its CONNECT proxy.

Three programs make the same four requests: ours within a whole piped setup (9 answers, 4
probes, the file stored), curl in four runs with its defaults
(`curl -s -o /dev/null -w '%{http_code}' URL`), and the floor, bench/floor.c: one small C program
with libcurl making the four requests configured as ours configures them. All of them run as
users run them: no SSL_CERT_FILE, SSL_CERT_DIR or CURL_CA_BUNDLE, so each trusts the system's
store with its built-in defaults.

Every figure is the median of --runs runs of a fresh child process, started and reaped (wait4) by
the small launcher bench/measure.c, so that its time is wall-clock time from fork to exit and its
peak memory is the program's own ru_maxrss (a child forked from this Python process would start
with Python's resident size). Children start with SIGPIPE and SIGXFSZ at their defaults, as from a
shell. Answers go in through a pipe, written by a thread while the child reads. The compared
programs run in alternating rounds, so that they see the same load of the machine.
The table is printed twice: aligned, and as Markdown rows for docs/benchmark.md.
Run by hand (bench/bench.sh builds the Release binary first); it is not part of the test suite.
"""

import argparse
import collections
import datetime
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading

import namespace
import nginx
import private_store

HOST = "rhineland.tessaral.org"
INSTITUTION = 42
INSTANCE = f"https://{HOST}"
ROUTES = {"/ledgera": 200, f"/institution/{INSTITUTION}": 200}
PROBE_URLS = tuple(f"{INSTANCE}{path}" for path in ROUTES) * 2
SHORT_USER_NAME = 4
USER_NAME_SIZES = (10 * 1000 * 1000, 100 * 1000 * 1000)
REFUSAL_COUNTS = (10_000, 100_000)
SUCCESS_LINE = b"Great! Your configuration has been stored."
INSTITUTION_QUESTION = b"Please enter ID of your institution."
# Variables that would replace the programs' default trust store; users do not set them.
TRUST_VARIABLES = ("SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE")
PROXY_VARIABLES = ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                   "ALL_PROXY", "no_proxy", "NO_PROXY")
CURL_UNTRUSTED_EXIT = 60
CURL_UNRESOLVED_EXIT = 6
MIN_RUNS = 15
SHELL_DEFAULT_SIGNALS = (signal.SIGPIPE, signal.SIGXFSZ)
OPENED = re.compile(r'open(?:at)?\((?:AT_FDCWD, )?"([^"]*)"')
KIB = 1024


class Sample:
    def __init__(self, seconds, max_rss_kib, status):
        self.seconds = seconds
        self.max_rss_kib = max_rss_kib
        self.status = status


def _write_all(fd, data):
    view = memoryview(data)
    try:
        while view:
            view = view[os.write(fd, view):]
    except BrokenPipeError:
        pass  # the child stopped reading; what it read is what counts
    finally:
        os.close(fd)


def _read_all(fd):
    chunks = []
    while chunk := os.read(fd, 1 << 16):
        chunks.append(chunk)
    os.close(fd)
    return b"".join(chunks)


MEASURE = None  # path of the measure launcher (bench/measure.c), set in main()


def spawn(argv, env, stdin_bytes=b"", capture=False):
    """Runs argv once under the measure launcher with stdin_bytes on a pipe.

    Returns a Sample (and the program's standard output when capture is set)."""
    read_end, write_end = os.pipe()
    result_read, result_write = os.pipe()
    devnull = os.open(os.devnull, os.O_WRONLY)
    out_read = out_write = None
    if capture:
        out_read, out_write = os.pipe()
    actions = [(os.POSIX_SPAWN_DUP2, read_end, 0),
               (os.POSIX_SPAWN_DUP2, out_write if capture else devnull, 1),
               (os.POSIX_SPAWN_DUP2, devnull, 2),
               (os.POSIX_SPAWN_DUP2, result_write, 3)]
    captured = []
    pid = os.posix_spawn(MEASURE, [MEASURE, *argv], env, file_actions=actions,
                         setsigdef=SHELL_DEFAULT_SIGNALS)
    for fd in (read_end, result_write, devnull):
        os.close(fd)
    writer = threading.Thread(target=_write_all, args=(write_end, stdin_bytes))
    writer.start()
    reader = None
    if capture:
        os.close(out_write)
        reader = threading.Thread(target=lambda: captured.append(_read_all(out_read)))
        reader.start()
    result = _read_all(result_read).split()
    _, wait_status, _ = os.wait4(pid, 0)
    writer.join()
    if reader is not None:
        reader.join()
    if os.waitstatus_to_exitcode(wait_status) != 0 or len(result) != 3:
        sys.exit(f"bench: the measure launcher failed for {argv[0]}")
    sample = Sample(int(result[0]) / 1e9, int(result[1]), int(result[2]))
    return (sample, captured[0]) if capture else sample


def plain_env():
    """This process's environment as a user has it: the default trust store, no variable naming
    another, and no proxy."""
    env = dict(os.environ)
    for name in TRUST_VARIABLES + PROXY_VARIABLES:
        env.pop(name, None)
    return env


class Instance:
    """Where the four probes go: nginx directly, or the Python test instance through its proxy.
    Each has the environment both sides run in and the log of the requests it answered."""

    def __init__(self, label, env, requests):
        self.label = label
        self.env = env
        self.requests = requests


def nginx_instance(server):
    return Instance(f"nginx {server.version()}", plain_env(), server.requests)


def python_instance(test_instance):
    env = plain_env()
    env["https_proxy"] = test_instance.proxy_url
    return Instance("Python test instance via its proxy", env, test_instance.requests)


class Setup:
    """Answers and environment of one valid setup against an instance."""

    def __init__(self, work, parser, memory_folder):
        self.work = work
        self.parser = parser
        self.memory_folder = memory_folder
        self.metadata = os.path.join(work, "metadata")
        self.media = os.path.join(work, "media")
        os.makedirs(self.metadata)
        os.makedirs(self.media)
        self._runs = 0

    def env(self, instance, in_memory=False):
        """The instance's environment with a fresh, empty XDG_CONFIG_HOME for each run: on the
        disk of the benchmark's folder, as users have it, or in memory (a tmpfs), where the
        store's fsyncs wait for no disk."""
        self._runs += 1
        config_home = os.path.join(self.memory_folder if in_memory else self.work,
                                   f"config-{self._runs}")
        os.makedirs(config_home)
        env = dict(instance.env)
        env["XDG_CONFIG_HOME"] = config_home
        env["PWD"] = self.work
        return env

    def answers(self, refusals=0):
        lines = [INSTANCE, "anna", str(INSTITUTION), "anna@museum.example", "token-1234",
                 self.parser, self.metadata, self.media]
        return ("\n".join(lines) + "\n").encode() + b"x\n" * refusals + b"y\n"

    @staticmethod
    def long_user_name(size):
        return f"{INSTANCE}\n".encode() + b"a" * size + b"\n"


def interleaved(runs, *makers):
    """Runs each maker once per round, round after round, so that all of them see the same
    load of the machine; returns one list of samples per maker."""
    for make in makers:
        make()  # warm-up: page cache, the servers' threads
    rounds = [[make() for make in makers] for _ in range(runs)]
    return [list(column) for column in zip(*rounds)]


def median_time(samples):
    return statistics.median(s.seconds for s in samples)


def median_rss(samples):
    return statistics.median(s.max_rss_kib for s in samples)


def curl_argv(curl, url, *extra):
    return [curl, *extra, "-s", "-o", "/dev/null", "-w", "%{http_code}", url]


# ---------------------------------------------------------------------------------------------
# Checks before measuring


def check_happy_path(binary, setup, instance, in_memory=False):
    before = len(instance.requests())
    env = setup.env(instance, in_memory)
    sample, out = spawn([binary], env, setup.answers(), capture=True)
    made = instance.requests()[before:]
    config = os.path.join(env["XDG_CONFIG_HOME"], "tessaral-uploader", "config.json")
    if sample.status != 0 or SUCCESS_LINE not in out or not os.path.isfile(config):
        sys.exit(f"bench: the happy-path setup against {instance.label} failed "
                 f"(exit {sample.status}):\n{out.decode(errors='replace')[-2000:]}")
    if len(made) != 4:
        sys.exit(f"bench: the happy-path setup made {len(made)} requests of {instance.label}, "
                 f"not 4: {made}")


def check_four_requests(argvs, instance, what):
    """Each run of argvs ends with status 0, printing 200 for each of its requests, and the
    instance answered four requests in all."""
    before = len(instance.requests())
    for argv in argvs:
        sample, out = spawn(argv, instance.env, capture=True)
        if sample.status != 0 or set(out.split()) != {b"200"}:
            sys.exit(f"bench: {what} against {instance.label} gave exit {sample.status}, output "
                     f"{out!r}")
    if len(instance.requests()) - before != 4:
        sys.exit(f"bench: {what} made {len(instance.requests()) - before} requests of "
                 f"{instance.label}, not 4")


def check_refused(binary, curl, floor, setup, instance, curl_exit, why):
    """Neither side reaches the instance: what makes the runs succeed later is the private
    file mounted next, and nothing else."""
    before = len(instance.requests())
    sample = spawn(curl_argv(curl, PROBE_URLS[0]), instance.env)
    if sample.status != curl_exit:
        sys.exit(f"bench: without {why} curl gave exit {sample.status}, not {curl_exit}")
    if spawn([floor, PROBE_URLS[0]], instance.env).status == 0:
        sys.exit(f"bench: without {why} the floor's request succeeded")
    sample, out = spawn([binary], setup.env(instance), f"{INSTANCE}\n".encode(), capture=True)
    if sample.status == 0 or b"This is not a valid instance" not in out:
        sys.exit(f"bench: without {why} our program accepted the instance "
                 f"(exit {sample.status})")
    if len(instance.requests()) != before:
        sys.exit(f"bench: without {why} a request reached {instance.label}")
    return out


def check_measured_runs(binary, curl, floor, setup, instances):
    """Each kind of run ends as it should, so that the figures are those of the intended runs."""
    for instance in instances:
        check_happy_path(binary, setup, instance)
        check_four_requests([curl_argv(curl, url) for url in PROBE_URLS], instance,
                            "four curl runs")
        check_four_requests([[floor, *PROBE_URLS]], instance, "the floor")
    nginx_side = instances[0]
    check_happy_path(binary, setup, nginx_side, in_memory=True)
    for size in (SHORT_USER_NAME, USER_NAME_SIZES[0]):
        sample, out = spawn([binary], setup.env(nginx_side), setup.long_user_name(size),
                            capture=True)
        if sample.status != 2 or INSTITUTION_QUESTION not in out:
            sys.exit(f"bench: a user name of {size} bytes was not read (exit {sample.status})")
    sample, out = spawn([binary], setup.env(nginx_side), setup.answers(REFUSAL_COUNTS[0]),
                        capture=True)
    if sample.status != 0 or SUCCESS_LINE not in out:
        sys.exit(f"bench: the setup with refusals failed (exit {sample.status})")
    if spawn([binary, "--upload"], plain_env()).status != 0:
        sys.exit("bench: --upload did not end with status 0")
    if spawn([floor], plain_env()).status != 0:
        sys.exit("bench: the floor without a URL did not end with status 0")


def check_curl_has_no_config(env):
    for folder in (env.get("CURL_HOME"), env.get("XDG_CONFIG_HOME"), env.get("HOME")):
        if folder and os.path.exists(os.path.join(folder, ".curlrc")):
            sys.exit(f"bench: curl would read {os.path.join(folder, '.curlrc')}; its figures "
                     "would not be those of its defaults")


def curl_trust_defaults(curl, env):
    """The CA file and CA path curl reports for a request (curl -v)."""
    done = subprocess.run(curl_argv(curl, PROBE_URLS[0], "-v"), env=env, check=False,
                          capture_output=True, text=True)
    found = re.findall(r"^\*\s+(CAfile|CApath): (.*)$", done.stderr, re.MULTILINE)
    return ", ".join(f"{name} {value}" for name, value in found) or "not reported by curl -v"


def negotiated(curl, env):
    """The TLS version and HTTP version of curl's request, as curl -v reports them."""
    done = subprocess.run(curl_argv(curl, PROBE_URLS[0], "-v"), env=env, check=False,
                          capture_output=True, text=True)
    tls = re.search(r"SSL connection using (\S+)", done.stderr)
    http = re.search(r"^< (HTTP/\S+)", done.stderr, re.MULTILINE)
    return f"{tls.group(1) if tls else 'TLS ?'}, {http.group(1) if http else 'HTTP ?'}"


def store_files_opened(argvs, env, stdin_bytes=b""):
    """The files under /etc/ssl/certs that the runs of argvs opened, counted by kind, as seen by
    strace; None without strace."""
    strace = shutil.which("strace")
    if strace is None:
        return None
    counts = collections.Counter()
    with tempfile.TemporaryDirectory(prefix="tessaral-bench-strace-") as d:
        for n, argv in enumerate(argvs):
            # One file per thread: curl's resolver thread cannot split a line of the main one.
            subprocess.run([strace, "-ff", "-z", "-qq", "-e", "trace=open,openat", "-o",
                            os.path.join(d, f"run{n}"), *argv], env=env, input=stdin_bytes,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        for name in os.listdir(d):
            with open(os.path.join(d, name), encoding="utf-8", errors="replace") as f:
                for path in OPENED.findall(f.read()):
                    if path.startswith(namespace.SYSTEM_STORE + "/"):
                        counts[_store_file_kind(os.path.basename(path))] += 1
    return counts


def _store_file_kind(name):
    if name == private_store.BUNDLE:
        return "bundle"
    return "hashed" if private_store.HASHED_NAME.fullmatch(name) else "other"


def fmt_opened(counts):
    if counts is None:
        return "not counted (no strace)"
    text = f"bundle {counts['bundle']}, hashed {counts['hashed']}"
    return text + (f", other {counts['other']}" if counts["other"] else "")


# ---------------------------------------------------------------------------------------------
# Output


def first_parser_title(catalogue):
    with open(catalogue, encoding="utf-8") as f:
        return json.load(f)[0]["title"]


def fmt_time(seconds):
    return f"{seconds * 1000:.2f} ms"


def fmt_kib(kib):
    return f"{kib / KIB:.1f} MiB"


def machine():
    cpu = "unknown CPU"
    with open("/proc/cpuinfo", encoding="utf-8") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    system = "unknown system"
    if os.path.exists("/etc/os-release"):
        with open("/etc/os-release", encoding="utf-8") as f:
            fields = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        system = fields.get("PRETTY_NAME", system).strip('"')
    if shutil.which("systemd-detect-virt"):
        virt = subprocess.run(["systemd-detect-virt"], check=False, capture_output=True,
                              text=True).stdout.strip()
        if virt and virt != "none":
            system += f" ({virt}, systemd-detect-virt)"
    return f"{len(os.sched_getaffinity(0))} cores (nproc), {cpu}, {system}"


def source_version():
    """The commit this worktree is at (bench.sh builds the binary from it), marked when the
    worktree has changes."""
    folder = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    done = subprocess.run(["git", "-C", folder, "describe", "--always", "--dirty"], check=False,
                          capture_output=True, text=True)
    return f"commit {done.stdout.strip()}" if done.returncode == 0 else "an unknown commit"


def libcurl_version(floor_binary):
    done = subprocess.run(["ldd", floor_binary], check=False, capture_output=True, text=True)
    found = re.search(r"libcurl\S* => (\S+)", done.stdout)
    return os.path.realpath(found.group(1)) if found else "libcurl"


def context_lines(started, runs, store, curl, floor, instances):
    """The lines that head the table: when, where, and what each side ran against."""
    curl_version = subprocess.run([curl, "--version"], check=True, capture_output=True,
                                  text=True).stdout.split(" (")[0]
    server, test_instance = instances
    return [
        f"Figures of {started}: {machine()}; medians of {runs} runs.",
        f"Instance: {server.label} on {nginx.ADDRESS}:{nginx.PORT}, no proxy "
        f"({negotiated(curl, server.env)}), {HOST} in a private /etc/hosts, private network "
        "namespace (loopback only, resolv.conf naming 127.0.0.1); second rows: the "
        f"{test_instance.label} ({negotiated(curl, test_instance.env)}).",
        f"Trust store of all sides: {store.description()}; {', '.join(TRUST_VARIABLES)} unset.",
        f"Ours: tessaral-uploader built from {source_version()}, "
        "trusting the roots it picks by default.",
        f"Floor: bench/floor.c with {libcurl_version(floor)}, the four requests configured as "
        "ours configures them; both built with the Debian package's flags (dpkg-buildflags, "
        "hardening=+all).",
        f"curl: {curl_version} with its defaults ({curl_trust_defaults(curl, server.env)}).",
    ]


def print_table(rows):
    header = ("figure", "ours", "reference", "ratio", "goal", "result")
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    for r in [header, tuple("-" * w for w in widths), *rows]:
        print("  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                        for i, (c, w) in enumerate(zip(r, widths))).rstrip())


def print_markdown(rows, context):
    print()
    print("Markdown for docs/benchmark.md:")
    print()
    for line in context:
        print(f"- {line}")
    print()
    print("| figure | ours | reference | ratio | goal | result |")
    print("|---|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


# ---------------------------------------------------------------------------------------------
# Measuring


def measure(args, binary, curl, floor, setup, instances):
    rows = []

    def row(name, ours, reference, ratio="", goal="", met=None):
        result = "" if met is None else "met" if met else "MISSED"
        rows.append((name, ours, reference, ratio, goal, result))

    def ratio_row(name, ours, reference, fmt, goal=None):
        ratio = ours / reference
        row(name, fmt(ours), fmt(reference), f"{ratio:.2f}", "" if goal is None else
            f"<= {goal:.2f}", None if goal is None else ratio <= goal)

    # The whole setup, the floor and four curl runs against each instance, in alternating
    # rounds.
    figures = {}
    for instance in instances:
        curl_runs = []

        def four_curls(instance=instance, curl_runs=curl_runs):
            parts = [spawn(curl_argv(curl, url), instance.env) for url in PROBE_URLS]
            curl_runs.extend(parts)
            return Sample(sum(p.seconds for p in parts), parts[0].max_rss_kib, 0)

        print(f"bench: measuring against {instance.label}", file=sys.stderr)
        ours, in_memory, floors, curls = interleaved(
            args.runs, lambda instance=instance: spawn([binary], setup.env(instance),
                                                       setup.answers()),
            lambda instance=instance: spawn([binary], setup.env(instance, in_memory=True),
                                            setup.answers()),
            lambda instance=instance: spawn([floor, *PROBE_URLS], instance.env), four_curls)
        figures[instance] = (ours, floors, curls, curl_runs, in_memory)

    server, test_instance = instances
    for instance, goal in ((server, 0.15), (test_instance, None)):
        ours, _, curls, _, _ = figures[instance]
        ratio_row(f"setup (9 answers, 4 probes) vs 4 curl runs, {instance.label}",
                  median_time(ours), median_time(curls), fmt_time, goal)
    for instance, goal in ((server, 1.10), (test_instance, None)):
        ours, floors, _, _, _ = figures[instance]
        ratio_row(f"setup vs the libcurl floor (4 probes), {instance.label}: time",
                  median_time(ours), median_time(floors), fmt_time, goal)
    ours, floors, _, curl_runs, in_memory = figures[server]
    ratio_row(f"setup, config folder in memory (tmpfs), vs the floor, {server.label}: time",
              median_time(in_memory), median_time(floors), fmt_time)
    ratio_row(f"setup vs the libcurl floor, {server.label}: peak RSS", median_rss(ours),
              median_rss(floors), fmt_kib, 1.10)
    ratio_row(f"setup vs one curl run, {server.label}: peak RSS", median_rss(ours),
              median_rss(curl_runs), fmt_kib)
    row("trust store files opened: setup vs 4 curl runs",
        fmt_opened(store_files_opened([[binary]], setup.env(server), setup.answers())),
        fmt_opened(store_files_opened([curl_argv(curl, url) for url in PROBE_URLS],
                                      server.env)))

    # Start-up alone: information, no goal.
    upload, floor_start, version, true_runs = interleaved(
        args.runs, lambda: spawn([binary, "--upload"], plain_env()),
        lambda: spawn([floor], plain_env()), lambda: spawn([curl, "--version"], plain_env()),
        lambda: spawn(["/bin/true"], plain_env()))
    ratio_row("--upload vs the floor without a URL (start-up)", median_time(upload),
              median_time(floor_start), fmt_time)
    ratio_row("--upload vs curl --version (start-up)", median_time(upload), median_time(version),
              fmt_time)
    row("/bin/true (floor of a process start)", fmt_time(median_time(true_runs)), "")

    # One long answer: at most about twice its size while its string grows, and linear.
    short, small, large = interleaved(
        args.runs, *[lambda size=size: spawn([binary], setup.env(server),
                                             setup.long_user_name(size))
                     for size in (SHORT_USER_NAME, *USER_NAME_SIZES)])
    above = median_rss(large) - median_rss(short)
    row(f"user name 100 MB: peak RSS above a {SHORT_USER_NAME}-byte name's vs its size",
        fmt_kib(above), fmt_kib(USER_NAME_SIZES[1] / KIB),
        f"{above * KIB / USER_NAME_SIZES[1]:.2f}", "<= 2.20",
        above * KIB <= 2.2 * USER_NAME_SIZES[1])
    name_t = (median_time(small), median_time(large))
    row("user name 100 MB vs 10 MB: time", fmt_time(name_t[1]), fmt_time(name_t[0]),
        f"{name_t[1] / name_t[0]:.2f}", "<= 11", name_t[1] <= 11 * name_t[0])

    few, many = interleaved(
        args.runs, *[lambda count=count: spawn([binary], setup.env(server),
                                               setup.answers(count))
                     for count in REFUSAL_COUNTS])
    refusal_t = (median_time(few), median_time(many))
    refusal_rss = (median_rss(few), median_rss(many))
    row("100,000 vs 10,000 refused answers: time", fmt_time(refusal_t[1]),
        fmt_time(refusal_t[0]), f"{refusal_t[1] / refusal_t[0]:.2f}", "<= 11",
        refusal_t[1] <= 11 * refusal_t[0])
    # Page-granular and noisy: one eighth more, or 1 MiB, still counts as not growing.
    rss_bound = max(refusal_rss[0] * 1.125, refusal_rss[0] + KIB)
    row("100,000 vs 10,000 refused answers: peak RSS", fmt_kib(refusal_rss[1]),
        fmt_kib(refusal_rss[0]), f"{refusal_rss[1] / refusal_rss[0]:.2f}",
        "not growing", refusal_rss[1] <= rss_bound)
    return rows


def run_inside(args):
    """The benchmark proper, in the private namespaces made by main()."""
    namespace.enter(args.inside)
    global MEASURE  # pylint: disable=global-statement
    MEASURE = os.path.abspath(args.measure)
    binary = os.path.abspath(args.binary)
    floor = os.path.abspath(args.floor)
    curl = shutil.which("curl")
    if curl is None:
        sys.exit("bench: curl is missing (bash scripts/install-deps)")
    sys.path.insert(0, os.path.dirname(os.path.abspath(args.test_instance)))
    from testinstance import TestInstance  # pylint: disable=import-outside-toplevel

    started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    mounted = []
    server = None
    with TestInstance(lifetime=3600) as test_instance, \
            tempfile.TemporaryDirectory(prefix="tessaral-bench-") as work:
        try:
            for path in ROUTES:
                test_instance.set_route(HOST, path, status=ROUTES[path])
            certs = test_instance.dir
            server = nginx.Nginx(os.path.join(work, "nginx"), os.path.join(certs, "server.pem"),
                                 os.path.join(certs, "server.key"), ROUTES)
            server.start()
            instances = (nginx_instance(server), python_instance(test_instance))
            memory = namespace.MemoryFolder(os.path.join(work, "memory"))
            memory.mount(args.inside)
            mounted.append(memory)
            setup = Setup(work, first_parser_title(args.catalogue), memory.path)
            check_curl_has_no_config(plain_env())

            resolver = namespace.PrivateFile(namespace.RESOLV_CONF,
                                             os.path.join(work, "resolv.conf"),
                                             "nameserver 127.0.0.1\n")
            resolver.mount(args.inside)
            mounted.append(resolver)
            check_refused(binary, curl, floor, setup, instances[0], CURL_UNRESOLVED_EXIT,
                          f"the private {namespace.HOSTS}")
            hosts = namespace.PrivateFile(namespace.HOSTS, os.path.join(work, "hosts"),
                                          namespace.hosts_with(HOST, nginx.ADDRESS))
            hosts.mount(args.inside)
            mounted.append(hosts)
            for instance in instances:
                out = check_refused(binary, curl, floor, setup, instance, CURL_UNTRUSTED_EXIT,
                                    "the store copy")
                if b"certificate" not in out:
                    sys.exit("bench: without the store copy our program did not refuse the "
                             f"certificate of {instance.label}")
            store = private_store.StoreCopy(os.path.join(work, "certs"), test_instance.ca_file)
            store.mount(args.inside)
            mounted.append(store)

            check_measured_runs(binary, curl, floor, setup, instances)
            context = context_lines(started, args.runs, store, curl, floor, instances)
            print(f"bench: measuring, {args.runs} runs per figure, parser {setup.parser!r}",
                  file=sys.stderr)
            rows = measure(args, binary, curl, floor, setup, instances)
        finally:
            for item in reversed(mounted):
                item.unmount()
            if server is not None:
                server.stop()
    for line in context:
        print(line)
    print()
    print_table(rows)
    sys.stdout.flush()
    print_markdown(rows, context)
    return 1 if any(r[5] == "MISSED" for r in rows) else 0


def run_outside(argv):
    """Runs the benchmark in private namespaces and checks that the machine's store, hosts file
    and resolver configuration are as they were."""
    namespace.require_private_namespace()
    before = namespace.snapshot()
    status = namespace.run_in_private_namespace(
        [sys.executable, os.path.abspath(__file__), *argv, "--inside", str(os.getpid())])
    after = namespace.snapshot()
    if after != before:
        print("bench: the machine's files changed during the run: "
              f"{namespace.describe_changes(before, after)}", file=sys.stderr)
        return 1
    print(f"bench: the machine's {', '.join(namespace.WATCHED)} are as before the run "
          f"({len(after['entries'])} entries, same contents, same mounts)", file=sys.stderr)
    return status


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--floor", required=True, help="the program built from bench/floor.c")
    ap.add_argument("--test-instance", default=os.path.join(root, "tests/support/testinstance.py"))
    ap.add_argument("--catalogue", default=os.path.join(root, "src/configloader/parsers.json"))
    ap.add_argument("--measure", required=True, help="the launcher built from bench/measure.c")
    ap.add_argument("--runs", type=int, default=21)
    ap.add_argument("--inside", type=int, help=argparse.SUPPRESS)  # the caller's pid
    args = ap.parse_args()
    if args.runs < MIN_RUNS:
        ap.error(f"--runs must be at least {MIN_RUNS} (the figures are medians)")
    if args.inside is None:
        return run_outside(sys.argv[1:])
    return run_inside(args)


if __name__ == "__main__":
    sys.exit(main())
