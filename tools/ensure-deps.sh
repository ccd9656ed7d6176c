#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tool need, if any is missing.
# Further package names given as arguments are installed too.
set -euo pipefail
# qt6-httpserver-dev's CMake package needs qt6-websockets-dev, which Debian 12 does not
# pull in with it; prometheus brings promtool for the rules' and the metrics' tests.
# postgresql-15 is the engine the team history tests start; libqt6sql6-psql the driver.
packages=(g++ cmake ninja-build pkg-config qt6-base-dev libgl-dev freetds-dev freetds-bin
          libssl-dev openssl fonts-wqy-microhei qt6-translations-l10n qtkeychain-qt6-dev
          gnome-keyring dbus-daemon librsvg2-bin qt6-charts-dev libqt6opengl6-dev libqt6sql6-sqlite
          qt6-httpserver-dev qt6-websockets-dev zlib1g-dev prometheus postgresql-15 libqt6sql6-psql "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
