#!/usr/bin/env bash
# Regenerates docs/mainwindow.png and docs/viewer.png from the build: starts the
# stand-in with its demo on a free loopback port, then runs the window under Xvfb,
# clicks 查询 and saves the main window and one statement viewer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

cmake --build "$build" --target morvane-standin morvane-screenshots >/dev/null

coproc STANDIN { exec "$build/morvane-standin" --listen 127.0.0.1:0 --demo; }
standin_pid=$STANDIN_PID
trap 'kill "$standin_pid" 2>/dev/null || true' EXIT
read -r first <&"${STANDIN[0]}"
case $first in
  "listening on "*) port=${first##*:} ;;
  *) echo "stand-in did not start: $first" >&2; exit 1 ;;
esac

mkdir -p "$root/docs"
xvfb-run -a -s "-screen 0 1920x1080x24 -dpi 96" \
  "$build/morvane-screenshots" "127.0.0.1:$port" "$root/docs"
