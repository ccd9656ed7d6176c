#!/bin/sh
# Builds the address/connection-string fuzz target with clang and runs it for a bounded
# time (default 60 s) over fuzz/corpus. Usage: fuzz/run.sh [SECONDS]
set -eu
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${MORVANE_FUZZ_BUILD:-$root/build-fuzz}
"$root/tools/ensure-deps.sh" clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORVANE_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target fuzz_address
# New inputs go to a scratch folder; the repository's corpus stays the small seed set.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/fuzz_address" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  "$work" "$here/corpus"
