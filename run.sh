#!/usr/bin/env bash
# Runs Morvane. With no address it serves the built-in demo from the stand-in server on
# 127.0.0.1:1433 (unless something listens there already) and stops it afterwards.
# Without a display (DISPLAY and WAYLAND_DISPLAY unset) it prints the report instead.
set -euo pipefail
cd "$(dirname "$0")"
./tools/ensure-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target morvane morvane-standin >/dev/null

address="${1:-}"
if [ -z "$address" ]; then
  address=127.0.0.1
  if ! (exec 3<>/dev/tcp/127.0.0.1/1433) 2>/dev/null; then
    . tools/standin.sh
    start_standin build/morvane-standin --listen 127.0.0.1:1433 --demo
  fi
fi

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  build/morvane --print "$address"
else
  build/morvane "$address"
fi
