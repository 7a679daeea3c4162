#!/usr/bin/env bash
# Builds tessaral-uploader from this worktree in build-bench/ as the Debian package builds it
# (the flags of dpkg-buildflags with all hardening features, as scripts/package does), the
# libcurl floor of bench/ with the same flags, and its launcher; then benchmarks the program
# against Debian's nginx on 127.0.0.1:443 and against the local test instance, in private mount
# and network namespaces with the benchmark's own copy of the system trust store (the test CA
# added) and hosts file. Prints one table of medians with the goal of each figure, then the same
# as Markdown rows for docs/benchmark.md. Needs root (unshare, mount). Run by hand, not in CI.
#   bash bench/bench.sh [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BENCH_BUILD_DIR:-build-bench}
bash scripts/install-deps bench >&2
buildflag() {
  DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"
}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DTESSARAL_TESTS=OFF \
  "-DCMAKE_CXX_FLAGS=$(buildflag CPPFLAGS) $(buildflag CXXFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(buildflag LDFLAGS)" >&2
cmake --build "$build" -j "${BENCH_JOBS:-8}" --target tessaral-uploader >&2
cc -O2 -Wall -Wextra -Werror -o "$build/measure" bench/measure.c
# shellcheck disable=SC2046 # each command prints several flags
cc $(buildflag CPPFLAGS) $(buildflag CFLAGS) -Wall -Wextra -Werror -o "$build/floor" bench/floor.c \
  $(buildflag LDFLAGS) $(pkg-config --cflags --libs libcurl openssl)
exec python3 bench/bench.py --binary "$build/tessaral-uploader" --measure "$build/measure" \
  --floor "$build/floor" --test-instance tests/support/testinstance.py "$@"
