#!/usr/bin/env bash
# Runs Morvane. With no address it serves the built-in demo from the stand-in server on
# 127.0.0.1:1433 (unless something listens there already) and stops it afterwards.
# Without a display (DISPLAY and WAYLAND_DISPLAY unset) it prints the report instead.
set -euo pipefail
cd "$(dirname "$0")"
./tools/ensure-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target morvane morvane-standin >/dev/null

address="${1:-}"
if [ -z "$address" ]; then
  address=127.0.0.1
  if ! (exec 3<>/dev/tcp/127.0.0.1/1433) 2>/dev/null; then
    announce=$(mktemp)
    build/morvane-standin --listen 127.0.0.1:1433 --demo >"$announce" 2>&1 &
    standin=$!
    trap 'kill "$standin" 2>/dev/null; rm -f "$announce"' EXIT
    for _ in $(seq 100); do
      grep -q '^listening on' "$announce" && break
      kill -0 "$standin" 2>/dev/null || { cat "$announce" >&2; exit 1; }
      sleep 0.1
    done
  fi
fi

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  build/morvane --print "$address"
else
  build/morvane "$address"
fi
