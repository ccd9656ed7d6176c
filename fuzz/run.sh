#!/bin/sh
# Builds the address fuzz target with clang (CMake preset "fuzz", in build-fuzz/) and
# runs it for a bounded time (default 60 s) over fuzz/corpus. Usage: fuzz/run.sh [SECONDS]
set -eu
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
"$root/tools/ensure-deps.sh" clang libclang-rt-14-dev
cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
# New inputs go to a scratch folder; the repository's corpus stays the small seed set.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$root/build-fuzz/fuzz_address" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  "$work" "$here/corpus"
