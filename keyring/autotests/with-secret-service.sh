#!/bin/sh
# Runs the command given in a D-Bus session and a home of its own, with gnome-keyring's
# Secret Service unlocked. Where that cannot be had, runs it with
# MORVANE_NO_SECRET_SERVICE saying why, and the test skips.
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    MORVANE_NO_SECRET_SERVICE="$tool is not installed (tools/ensure-deps.sh installs it)" exec "$@"
  fi
done
home=$(mktemp -d) || exit 1
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
# Tells the test its home is a throw-away one.
export MORVANE_TEST_HOME="$home"
unset DISPLAY WAYLAND_DISPLAY MORVANE_PASSWORD MORVANE_USER
# The keyring's own password: a throw-away keyring in a throw-away home.
dbus-run-session -- sh -c '
  printf %s keyring-of-a-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 \
    || export MORVANE_NO_SECRET_SERVICE="gnome-keyring-daemon --unlock failed"
  "$@"' sh "$@"
