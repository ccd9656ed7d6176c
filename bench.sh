#!/usr/bin/env bash
# Builds Morvane with its benchmark runner and prints one table of medians
# (docs/benchmarks.md). Not part of ./test.sh.
#   ./bench.sh [--repeat N] [--sizes 10,1000,10000,50000]
set -euo pipefail
cd "$(dirname "$0")"
./tools/ensure-deps.sh

dir=${MORVANE_BENCH_BUILD_DIR:-build}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_BENCH=ON &&
       cmake --build "$dir" -j"$(nproc)" --target morvane morvane-standin morvane-bench; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
"$dir/morvane-bench" "$@"
