#!/usr/bin/env bash
# Soak: consecutive lock queries in one process against the stand-in; prints peak
# memory and open descriptors after 100 and after the last query. Built by the CMake
# preset "bench" in build-bench/. Not part of ./test.sh.
#   bench/soak.sh [QUERIES (2000)] [SCENARIO.json | --demo]
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/ensure-deps.sh
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" --target morvane-soak >/dev/null
# The stand-in accepts the built-in login; a user's INI or environment must not change it.
env -u MORVANE_USER -u MORVANE_PASSWORD XDG_CONFIG_HOME="$(mktemp -d)" build-bench/morvane-soak "${1:-2000}" "${2:---demo}"
