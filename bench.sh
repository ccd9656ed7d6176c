#!/usr/bin/env bash
# Builds Morvane with its benchmark runner (CMake preset "bench", in build-bench/) and
# prints one table of medians (docs/benchmarks.md). Not part of ./test.sh.
#   ./bench.sh [--repeat N] [--sizes 10,1000,10000,50000]
#              [--dbcc-only | --live-only | --enrich-only | --tls-only | --record-only | --metrics-only |
#               --startup-only | --team-only | --deadlocks-only | --plans-only] [--startup-runs N] [--team-servers N] [--team-incidents-per-day N]
#              [--record-servers N] [--record-seconds S] [--record-incidents N] [--record-cap-mb N]
#              [--metrics-servers N] [--metrics-seconds S]
set -euo pipefail
cd "$(dirname "$0")"
./tools/ensure-deps.sh

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake --preset bench && cmake --build --preset bench -j"$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
build-bench/morvane-bench "$@"
