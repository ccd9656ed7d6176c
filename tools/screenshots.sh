#!/usr/bin/env bash
# Regenerates docs/*.png (the main window, the viewer, the history window, the deadlocks) from the default build: starts the
# stand-in with its demo on a free loopback port, then runs the window under Xvfb,
# clicks 查询 and saves the main window and one statement viewer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --build --preset default --target morvane-standin morvane-screenshots >/dev/null

. tools/standin.sh
start_standin build/morvane-standin --listen 127.0.0.1:0 --demo

mkdir -p docs
xvfb-run -a -s "-screen 0 1920x1080x24 -dpi 96" \
  build/morvane-screenshots "127.0.0.1:$standin_port" docs
