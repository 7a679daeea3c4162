#!/usr/bin/env bash
# Builds tessaral-uploader (Release) from this worktree in build-bench/, with the launcher and the
# libcurl floor of bench/, and benchmarks it against Debian's nginx on 127.0.0.1:443 and the
# local test instance, in private mount and network namespaces with the benchmark's own copy of
# the system trust store (the test CA added) and hosts file; prints one table of medians with
# the goal of each figure, then the same as Markdown rows for README.md. Needs root (unshare,
# mount). Run by hand, not in CI.
#   bash bench/bench.sh [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BENCH_BUILD_DIR:-build-bench}
bash scripts/install-deps >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARAL_TESTS=OFF >&2
cmake --build "$build" -j "${BENCH_JOBS:-8}" --target tessaral-uploader >&2
cc -O2 -Wall -Wextra -Werror -o "$build/measure" bench/measure.c
# shellcheck disable=SC2046 # pkg-config prints several flags
cc -O2 -Wall -Wextra -Werror -o "$build/floor" bench/floor.c $(pkg-config --cflags --libs libcurl)
exec python3 bench/bench.py --binary "$build/tessaral-uploader" --measure "$build/measure" \
  --floor "$build/floor" --test-instance tests/support/testinstance.py "$@"
