#!/usr/bin/env python3
"""Times tessaral-uploader against the local test instance and prints one table of medians.

Every figure is the median of --runs runs of a fresh child process, started and reaped (wait4) by
the small launcher bench/measure.c, so that its time is wall-clock time from fork to exit and its
peak memory is the program's own ru_maxrss (a child forked from this Python process would start
with Python's resident size). Answers go in through a pipe, written by a thread while the child
reads.
Run by hand (bench/bench.sh builds the Release binary first); it is not part of the test suite.
"""

import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading

HOST = "rhineland.tessaral.org"
INSTITUTION = 42
INSTANCE = f"https://{HOST}"
PROBE_URLS = (f"{INSTANCE}/ledgera", f"{INSTANCE}/institution/{INSTITUTION}") * 2
USER_NAME_SIZES = (10 * 1000 * 1000, 100 * 1000 * 1000)
REFUSAL_COUNTS = (10_000, 100_000)
SUCCESS_LINE = b"Great! Your configuration has been stored."
INSTITUTION_QUESTION = b"Please enter ID of your institution."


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
    pid = os.posix_spawn(MEASURE, [MEASURE, *argv], env, file_actions=actions)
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


def _read_all(fd):
    chunks = []
    while chunk := os.read(fd, 1 << 16):
        chunks.append(chunk)
    os.close(fd)
    return b"".join(chunks)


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
        """The instance's environment with a fresh, empty XDG_CONFIG_HOME for each run."""
        self._runs += 1
        config_home = os.path.join(self.work, f"config-{self._runs}")
        os.makedirs(config_home)
        env = self.instance.env()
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


def curl_argv(curl, instance, url):
    return [curl, "-s", "-o", "/dev/null", "-w", "%{http_code}", "--proxy", instance.proxy_url,
            "--cacert", instance.ca_file, url]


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


def check_curl(curl, instance, env):
    for url in PROBE_URLS:
        sample, out = spawn(curl_argv(curl, instance, url), env, capture=True)
        if sample.status != 0 or out != b"200":
            sys.exit(f"bench: curl {url} gave exit {sample.status}, output {out!r}")


def check_long_user_name(binary, setup):
    sample, out = spawn([binary], setup.env(), setup.long_user_name(USER_NAME_SIZES[0]),
                        capture=True)
    if sample.status != 2 or INSTITUTION_QUESTION not in out:
        sys.exit(f"bench: a long user name was not read (exit {sample.status})")


def check_refusals(binary, setup):
    sample, out = spawn([binary], setup.env(), setup.answers(REFUSAL_COUNTS[0]), capture=True)
    if sample.status != 0 or SUCCESS_LINE not in out:
        sys.exit(f"bench: the setup with refusals failed (exit {sample.status})")


def first_parser_title(catalogue):
    with open(catalogue, encoding="utf-8") as f:
        return json.load(f)[0]["title"]


def fmt_time(seconds):
    return f"{seconds * 1000:.2f} ms"


def fmt_kib(kib):
    return f"{kib / 1024:.1f} MiB"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--test-instance", default=os.path.join(root, "tests/support/testinstance.py"))
    ap.add_argument("--catalogue", default=os.path.join(root, "src/configloader/parsers.json"))
    ap.add_argument("--measure", required=True, help="the launcher built from bench/measure.c")
    ap.add_argument("--runs", type=int, default=15)
    args = ap.parse_args()
    if args.runs < 10:
        ap.error("--runs must be at least 10 (the figures are medians)")

    global MEASURE  # pylint: disable=global-statement
    MEASURE = os.path.abspath(args.measure)
    binary = os.path.abspath(args.binary)
    curl = shutil.which("curl")
    true = "/bin/true"
    if curl is None:
        sys.exit("bench: curl is missing (bash scripts/install-deps)")
    sys.path.insert(0, os.path.dirname(os.path.abspath(args.test_instance)))
    from testinstance import TestInstance  # pylint: disable=import-outside-toplevel

    rows = []

    def row(name, ours, reference, ratio, goal, met):
        result = "" if met is None else "met" if met else "MISSED"
        rows.append((name, ours, reference, ratio, goal, result))

    with TestInstance(lifetime=1800) as instance, \
            tempfile.TemporaryDirectory(prefix="tessaral-bench-") as work:
        instance.set_route(HOST, "/ledgera", status=200)
        instance.set_route(HOST, f"/institution/{INSTITUTION}", status=200)
        setup = Setup(instance, work, first_parser_title(args.catalogue))
        plain_env = instance.env()

        check_happy_path(binary, setup)
        check_curl(curl, instance, plain_env)
        check_long_user_name(binary, setup)
        check_refusals(binary, setup)
        if spawn([binary, "--upload"], plain_env).status != 0:
            sys.exit("bench: --upload did not end with status 0")
        print(f"bench: {args.runs} runs per figure; parser {setup.parser!r}", file=sys.stderr)

        # Whole setup against four separate curl runs of the same requests.
        def four_curls():
            parts = [spawn(curl_argv(curl, instance, url), plain_env) for url in PROBE_URLS]
            return Sample(sum(p.seconds for p in parts), parts[0].max_rss_kib, 0)

        ours, curls = interleaved(args.runs, lambda: spawn([binary], setup.env(), setup.answers()),
                                  four_curls)
        ours_t, curl4_t = median_time(ours), median_time(curls)
        ours_rss, curl1_rss = median_rss(ours), median_rss(curls)
        row("happy-path setup (9 answers, 4 probes) vs 4 curl runs", fmt_time(ours_t),
            fmt_time(curl4_t), f"{ours_t / curl4_t:.2f}", "<= 0.50", ours_t <= 0.5 * curl4_t)
        row("peak RSS: happy-path setup vs one curl run", fmt_kib(ours_rss), fmt_kib(curl1_rss),
            f"{ours_rss / curl1_rss:.2f}", "<= 1.00", ours_rss <= curl1_rss)

        # Start-up alone.
        upload, version, true_runs = interleaved(
            args.runs, lambda: spawn([binary, "--upload"], plain_env),
            lambda: spawn([curl, "--version"], plain_env), lambda: spawn([true], plain_env))
        upload_t, version_t = median_time(upload), median_time(version)
        row("--upload vs curl --version", fmt_time(upload_t), fmt_time(version_t),
            f"{upload_t / version_t:.2f}", "<= 0.60", upload_t <= 0.6 * version_t)
        row("/bin/true (floor of a process start)", fmt_time(median_time(true_runs)), "", "", "",
            None)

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

    print_table(rows)
    return 1 if any(r[5] == "MISSED" for r in rows) else 0


def print_table(rows):
    header = ("figure", "ours", "reference", "ratio", "goal", "result")
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    for r in [header, tuple("-" * w for w in widths), *rows]:
        print("  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                        for i, (c, w) in enumerate(zip(r, widths))).rstrip())


if __name__ == "__main__":
    sys.exit(main())
