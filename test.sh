#!/usr/bin/env bash
# Builds Morvane and its stand-in server and runs every test.
#   ./test.sh              release build in build/
#   ./test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-sanitize/
set -euo pipefail
cd "$(dirname "$0")"
./tools/ensure-deps.sh

dir=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-sanitize
  flags=(-DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=ON)
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
cmake -S . -B "$dir" -G Ninja "${flags[@]}"
cmake --build "$dir" -j"$(nproc)"
# tedious, the npm TDS client tst_tedious runs against the stand-in; that test skips
# when npm is missing or the install fails.
if command -v npm >/dev/null 2>&1; then
  if ! cmp -s tests/node/package-lock.json "$dir/node/package-lock.json" || [ ! -d "$dir/node/node_modules/tedious" ]; then
    mkdir -p "$dir/node"
    cp tests/node/package.json tests/node/package-lock.json "$dir/node/"
    npm ci --prefix "$dir/node" --no-audit --no-fund || echo "npm ci failed: tst_tedious will skip" >&2
  fi
else
  echo "npm not found: tst_tedious will skip" >&2
fi
cd "$dir"
ctest --output-on-failure -j2
