#!/usr/bin/env bash
# Builds tessaral-uploader (Release) from this worktree in build-bench/ and benchmarks it against
# the local test instance on a copy of the system trust store (with the test CA added) mounted
# over /etc/ssl/certs in a private mount namespace; prints one table of medians with the goal of
# each figure, then the same as Markdown rows for README.md. Needs root (unshare, mount).
# Run by hand, not in CI.
#   bash bench/bench.sh [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BENCH_BUILD_DIR:-build-bench}
bash scripts/install-deps bench >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARAL_TESTS=OFF >&2
cmake --build "$build" -j "${BENCH_JOBS:-8}" --target tessaral-uploader >&2
cc -O2 -Wall -Wextra -Werror -o "$build/measure" bench/measure.c
exec python3 bench/bench.py --binary "$build/tessaral-uploader" --measure "$build/measure" \
  --test-instance tests/support/testinstance.py "$@"
