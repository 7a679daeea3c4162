#!/usr/bin/env python3
"""Times tessaral-uploader and curl against the local test instance on the system's trust store.

Both programs run as users run them: no SSL_CERT_FILE, SSL_CERT_DIR or CURL_CA_BUNDLE, so each
trusts the system's store with its built-in defaults, and curl runs with its defaults too
(`curl -s -o /dev/null -w '%{http_code}' URL`, the proxy from https_proxy as for our program).
The store is the benchmark's own copy of /etc/ssl/certs with the test CA added, mounted over
/etc/ssl/certs in a private mount namespace (bench/private_store.py): the machine's store is
never changed, and is checked to be as it was after the run. This needs root and unshare; without
them the benchmark stops rather than measure something else.

Every figure is the median of --runs runs of a fresh child process, started and reaped (wait4) by
the small launcher bench/measure.c, so that its time is wall-clock time from fork to exit and its
peak memory is the program's own ru_maxrss (a child forked from this Python process would start
with Python's resident size). Children start with SIGPIPE and SIGXFSZ at their defaults, as from a
shell. Answers go in through a pipe, written by a thread while the child reads.
The table is printed twice: aligned, and as Markdown rows for README.md.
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

import private_store

HOST = "rhineland.tessaral.org"
INSTITUTION = 42
INSTANCE = f"https://{HOST}"
PROBE_URLS = (f"{INSTANCE}/ledgera", f"{INSTANCE}/institution/{INSTITUTION}") * 2
USER_NAME_SIZES = (10 * 1000 * 1000, 100 * 1000 * 1000)
REFUSAL_COUNTS = (10_000, 100_000)
SUCCESS_LINE = b"Great! Your configuration has been stored."
INSTITUTION_QUESTION = b"Please enter ID of your institution."
# Variables that would replace the programs' default trust store; users do not set them.
TRUST_VARIABLES = ("SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE")
CURL_UNTRUSTED_EXIT = 60
MIN_RUNS = 15
SHELL_DEFAULT_SIGNALS = (signal.SIGPIPE, signal.SIGXFSZ)
OPENED = re.compile(r'open(?:at)?\((?:AT_FDCWD, )?"([^"]*)"')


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


def user_env(instance):
    """The instance's environment (its proxy in the proxy variables) as a user has it: the
    default trust store, no variable naming another."""
    env = instance.env()
    for name in TRUST_VARIABLES:
        env.pop(name, None)
    return env


class Setup:
    """Answers and environment of one valid setup against the test instance."""

    def __init__(self, instance, work, parser):
        self.instance = instance
        self.work = work
        self.parser = parser
        self.metadata = os.path.join(work, "metadata")
        self.media = os.path.join(work, "media")
        os.makedirs(self.metadata)
        os.makedirs(self.media)
        self._runs = 0

    def env(self):
        """The user's environment with a fresh, empty XDG_CONFIG_HOME for each run."""
        self._runs += 1
        config_home = os.path.join(self.work, f"config-{self._runs}")
        os.makedirs(config_home)
        env = user_env(self.instance)
        env["XDG_CONFIG_HOME"] = config_home
        env["PWD"] = self.work
        return env

    def answers(self, refusals=0):
        lines = [INSTANCE, "anna", str(INSTITUTION), "anna@museum.example", "token-1234",
                 self.parser, self.metadata, self.media]
        return ("\n".join(lines) + "\n").encode() + b"x\n" * refusals + b"y\n"

    def long_user_name(self, size):
        return f"{INSTANCE}\n".encode() + b"a" * size + b"\n"


def interleaved(runs, *makers):
    """Runs each maker once per round, round after round, so that all of them see the same
    load of the machine; returns one list of samples per maker."""
    for make in makers:
        make()  # warm-up: page cache, the test instance's threads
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


def check_happy_path(binary, setup):
    before = len(setup.instance.requests())
    env = setup.env()
    sample, out = spawn([binary], env, setup.answers(), capture=True)
    made = setup.instance.requests()[before:]
    config = os.path.join(env["XDG_CONFIG_HOME"], "tessaral-uploader", "config.json")
    if sample.status != 0 or SUCCESS_LINE not in out or not os.path.isfile(config):
        sys.exit(f"bench: the happy-path setup failed (exit {sample.status}):\n"
                 f"{out.decode(errors='replace')[-2000:]}")
    if len(made) != 4:
        sys.exit(f"bench: the happy-path setup made {len(made)} requests, not 4: {made}")


def check_curl(curl, env):
    for url in PROBE_URLS:
        sample, out = spawn(curl_argv(curl, url), env, capture=True)
        if sample.status != 0 or out != b"200":
            sys.exit(f"bench: curl {url} gave exit {sample.status}, output {out!r}")


def check_untrusted_without_copy(binary, curl, setup):
    """Before the store copy is mounted the test CA is trusted by neither side: what makes the
    runs succeed afterwards is the copy and nothing else."""
    before = len(setup.instance.requests())
    sample = spawn(curl_argv(curl, PROBE_URLS[0]), user_env(setup.instance))
    if sample.status != CURL_UNTRUSTED_EXIT:
        sys.exit(f"bench: without the store copy curl gave exit {sample.status}, not "
                 f"{CURL_UNTRUSTED_EXIT}: something else makes it trust the test CA")
    sample, out = spawn([binary], setup.env(), f"{INSTANCE}\n".encode(), capture=True)
    if sample.status == 0 or b"certificate" not in out:
        sys.exit("bench: without the store copy our program did not refuse the test instance's "
                 f"certificate (exit {sample.status}): something else makes it trust the test CA")
    if len(setup.instance.requests()) != before:
        sys.exit("bench: without the store copy a request reached the test instance")


def check_measured_runs(binary, curl, setup):
    """Each kind of run ends as it should, so that the figures are those of the intended runs."""
    check_happy_path(binary, setup)
    check_curl(curl, user_env(setup.instance))
    sample, out = spawn([binary], setup.env(), setup.long_user_name(USER_NAME_SIZES[0]),
                        capture=True)
    if sample.status != 2 or INSTITUTION_QUESTION not in out:
        sys.exit(f"bench: a long user name was not read (exit {sample.status})")
    sample, out = spawn([binary], setup.env(), setup.answers(REFUSAL_COUNTS[0]), capture=True)
    if sample.status != 0 or SUCCESS_LINE not in out:
        sys.exit(f"bench: the setup with refusals failed (exit {sample.status})")
    if spawn([binary, "--upload"], user_env(setup.instance)).status != 0:
        sys.exit("bench: --upload did not end with status 0")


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
                    if path.startswith(private_store.SYSTEM_STORE + "/"):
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
    return f"{kib / 1024:.1f} MiB"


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


def context_lines(started, runs, store, curl, env):
    """The lines that head the table: when, where, and which store each side used."""
    curl_version = subprocess.run([curl, "--version"], check=True, capture_output=True,
                                  text=True).stdout.split(" (")[0]
    return [
        f"Figures of {started}: {machine()}; medians of {runs} runs.",
        f"Trust store of both sides: {store.description()}; {', '.join(TRUST_VARIABLES)} unset.",
        f"Ours: tessaral-uploader built from {source_version()}, "
        "trusting the roots it picks by default.",
        f"curl: {curl_version} with its defaults ({curl_trust_defaults(curl, env)}), "
        "proxy from https_proxy.",
    ]


def print_table(rows):
    header = ("figure", "ours", "reference", "ratio", "goal", "result")
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    for r in [header, tuple("-" * w for w in widths), *rows]:
        print("  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                        for i, (c, w) in enumerate(zip(r, widths))).rstrip())


def print_markdown(rows, context):
    print()
    print("Markdown for README.md:")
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


def measure(args, binary, curl, setup):
    rows = []

    def row(name, ours, reference, ratio="", goal="", met=None):
        result = "" if met is None else "met" if met else "MISSED"
        rows.append((name, ours, reference, ratio, goal, result))

    plain_env = user_env(setup.instance)

    # Whole setup against four separate curl runs of the same requests.
    curl_runs = []

    def four_curls():
        parts = [spawn(curl_argv(curl, url), plain_env) for url in PROBE_URLS]
        curl_runs.extend(parts)
        return Sample(sum(p.seconds for p in parts), parts[0].max_rss_kib, 0)

    ours, curls = interleaved(args.runs, lambda: spawn([binary], setup.env(), setup.answers()),
                              four_curls)
    ours_t, curl4_t = median_time(ours), median_time(curls)
    ours_rss, curl1_rss = median_rss(ours), median_rss(curl_runs)
    row("happy-path setup (9 answers, 4 probes) vs 4 curl runs", fmt_time(ours_t),
        fmt_time(curl4_t), f"{ours_t / curl4_t:.2f}", "<= 0.15", ours_t <= 0.15 * curl4_t)
    row("peak RSS: happy-path setup vs one curl run", fmt_kib(ours_rss), fmt_kib(curl1_rss),
        f"{ours_rss / curl1_rss:.2f}", "<= 1.10", ours_rss <= 1.1 * curl1_rss)
    row("trust store files opened: happy-path setup vs 4 curl runs",
        fmt_opened(store_files_opened([[binary]], setup.env(), setup.answers())),
        fmt_opened(store_files_opened([curl_argv(curl, url) for url in PROBE_URLS], plain_env)))

    # Start-up alone: information, no goal.
    upload, version, true_runs = interleaved(
        args.runs, lambda: spawn([binary, "--upload"], plain_env),
        lambda: spawn([curl, "--version"], plain_env), lambda: spawn(["/bin/true"], plain_env))
    upload_t, version_t = median_time(upload), median_time(version)
    row("--upload vs curl --version (start-up)", fmt_time(upload_t), fmt_time(version_t),
        f"{upload_t / version_t:.2f}")
    row("/bin/true (floor of a process start)", fmt_time(median_time(true_runs)), "")

    # Growth with the length of one answer and with the number of refused answers.
    small, large = interleaved(
        args.runs, *[lambda size=size: spawn([binary], setup.env(), setup.long_user_name(size))
                     for size in USER_NAME_SIZES])
    name_t = (median_time(small), median_time(large))
    name_rss = (median_rss(small), median_rss(large))
    row("user name 100 MB vs 10 MB: time", fmt_time(name_t[1]), fmt_time(name_t[0]),
        f"{name_t[1] / name_t[0]:.2f}", "<= 11", name_t[1] <= 11 * name_t[0])
    row("user name 100 MB vs 10 MB: peak RSS", fmt_kib(name_rss[1]), fmt_kib(name_rss[0]),
        f"{name_rss[1] / name_rss[0]:.2f}", "<= 11", name_rss[1] <= 11 * name_rss[0])

    few, many = interleaved(
        args.runs, *[lambda count=count: spawn([binary], setup.env(), setup.answers(count))
                     for count in REFUSAL_COUNTS])
    refusal_t = (median_time(few), median_time(many))
    refusal_rss = (median_rss(few), median_rss(many))
    row("100,000 vs 10,000 refused answers: time", fmt_time(refusal_t[1]),
        fmt_time(refusal_t[0]), f"{refusal_t[1] / refusal_t[0]:.2f}", "<= 11",
        refusal_t[1] <= 11 * refusal_t[0])
    # Page-granular and noisy: one eighth more, or 1 MiB, still counts as not growing.
    rss_bound = max(refusal_rss[0] * 1.125, refusal_rss[0] + 1024)
    row("100,000 vs 10,000 refused answers: peak RSS", fmt_kib(refusal_rss[1]),
        fmt_kib(refusal_rss[0]), f"{refusal_rss[1] / refusal_rss[0]:.2f}",
        "not growing", refusal_rss[1] <= rss_bound)
    return rows


def run_inside(args):
    """The benchmark proper, in the private mount namespace made by main()."""
    private_store.require_own_namespace(args.inside)
    global MEASURE  # pylint: disable=global-statement
    MEASURE = os.path.abspath(args.measure)
    binary = os.path.abspath(args.binary)
    curl = shutil.which("curl")
    if curl is None:
        sys.exit("bench: curl is missing (bash scripts/install-deps)")
    sys.path.insert(0, os.path.dirname(os.path.abspath(args.test_instance)))
    from testinstance import TestInstance  # pylint: disable=import-outside-toplevel

    started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    with TestInstance(lifetime=3600) as instance, \
            tempfile.TemporaryDirectory(prefix="tessaral-bench-") as work:
        instance.set_route(HOST, "/ledgera", status=200)
        instance.set_route(HOST, f"/institution/{INSTITUTION}", status=200)
        setup = Setup(instance, work, first_parser_title(args.catalogue))
        plain_env = user_env(instance)
        check_curl_has_no_config(plain_env)
        check_untrusted_without_copy(binary, curl, setup)
        store = private_store.StoreCopy(os.path.join(work, "certs"), instance.ca_file)
        try:
            store.mount(args.inside)
            check_measured_runs(binary, curl, setup)
            context = context_lines(started, args.runs, store, curl, plain_env)
            print(f"bench: measuring, {args.runs} runs per figure, parser {setup.parser!r}",
                  file=sys.stderr)
            rows = measure(args, binary, curl, setup)
        finally:
            store.unmount()
    for line in context:
        print(line)
    print()
    print_table(rows)
    sys.stdout.flush()
    print_markdown(rows, context)
    return 1 if any(r[5] == "MISSED" for r in rows) else 0


def run_outside(argv):
    """Runs the benchmark in a private mount namespace and checks that the host's store is as it
    was."""
    private_store.require_private_namespace()
    before = private_store.snapshot()
    status = private_store.run_in_private_namespace(
        [sys.executable, os.path.abspath(__file__), *argv, "--inside", str(os.getpid())])
    after = private_store.snapshot()
    if after != before:
        print("bench: the host's /etc/ssl/certs changed during the run: "
              f"{private_store.describe_changes(before, after)}", file=sys.stderr)
        return 1
    print(f"bench: the host's {private_store.SYSTEM_STORE} is as before the run "
          f"({len(after['entries'])} entries, same contents, same mounts)", file=sys.stderr)
    return status


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True)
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
