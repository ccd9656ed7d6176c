#!/usr/bin/env bash
# Builds the Debian packages morvane (the tool) and morvane-standin (the stand-in server
# with its demo) into dist/ with CPack, then checks them: the desktop entry and the
# AppStream metadata validate, nothing installed names the build tree, and lintian
# reports no error.
set -euo pipefail
cd "$(dirname "$0")"
./tools/ensure-deps.sh dpkg-dev file lintian desktop-file-utils appstream

# Debian's compiler and linker flags: hardening, and the source path mapped to "."
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
cmake --preset package --fresh >/dev/null
cmake --build --preset package -j"$(nproc)"

rm -rf dist build-package/cpack
(cd build-package && cpack -G DEB -B "$PWD/cpack" >/dev/null)
mkdir dist
mv build-package/cpack/*.deb dist/

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
for deb in dist/*.deb; do
  dpkg-deb -x "$deb" "$stage"
done
desktop-file-validate "$stage"/usr/share/applications/*.desktop
appstreamcli validate --no-net "$stage"/usr/share/metainfo/*.metainfo.xml
if grep -rlF "$PWD" "$stage"; then
  echo "package.sh: the files above name the build tree $PWD" >&2
  exit 1
fi
lintian --fail-on error dist/*.deb
for deb in dist/*.deb; do
  echo "$deb: $(stat -c %s "$deb") bytes, installed $(dpkg-deb -f "$deb" Installed-Size) KiB"
done
