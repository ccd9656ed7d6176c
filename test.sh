#!/usr/bin/env bash
# Builds Morvane and its stand-in server and runs every test.
#   ./test.sh              release build in build/ (CMake preset "default")
#   ./test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-sanitize/
set -euo pipefail
cd "$(dirname "$0")"
./tools/ensure-deps.sh

preset=default
[ "${1:-}" = "--sanitize" ] && preset=sanitize
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"
dir=build   # preset X builds in build-X, "default" in build
[ "$preset" = default ] || dir=build-$preset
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
# The tests' settings and state folders (CMake's test-home) start empty on every run: a
# history file an earlier build left there must not reach this one's tests.
rm -rf "$dir/test-home"
ctest --preset "$preset"
