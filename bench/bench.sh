#!/usr/bin/env bash
# Builds tessaral-uploader (Release) in build-bench/ and benchmarks it against the local test
# instance; prints one table of medians with the goal of each figure. Run by hand, not in CI.
#   bash bench/bench.sh [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BENCH_BUILD_DIR:-build-bench}
bash scripts/install-deps >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSARAL_TESTS=OFF >&2
cmake --build "$build" -j "$(nproc)" --target tessaral-uploader >&2
cc -O2 -Wall -Wextra -Werror -o "$build/measure" bench/measure.c
echo "bench: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores," \
  "$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')" >&2
exec python3 bench/bench.py --binary "$build/tessaral-uploader" --measure "$build/measure" \
  --test-instance tests/support/testinstance.py "$@"
