#!/usr/bin/env bash
# Installs the packages of ./package.sh with apt into a clean Debian 12 root and uses
# them there as an administrator would: morvane --version and --help, then
# morvane-standin --demo on a free port and morvane --print against it, all in a
# network namespace of their own that has loopback alone. Finally purges both packages
# and fails if any file of theirs is left.
#   tools/install-test.sh              build the packages first
#   tools/install-test.sh --no-build   use the packages already in dist/
# The debootstrap root and apt's downloads are kept between runs in
# ${MORVANE_CACHE:-~/.cache/morvane}/install-test; each run works on a fresh copy.
# Needs root (or sudo) and the Debian mirror.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=MORVANE_CACHE,XDG_CACHE_HOME "$0" "$@"
fi
./tools/ensure-deps.sh debootstrap iproute2 util-linux
[ "${1:-}" = --no-build ] || ./package.sh
debs=(dist/morvane_*.deb dist/morvane-standin_*.deb)
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || { echo "install-test: no $deb; run ./package.sh" >&2; exit 1; }
done

cache=${MORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/morvane}/install-test
mirror=http://deb.debian.org/debian
if [ ! -d "$cache/bookworm" ]; then
  rm -rf "$cache/bookworm.new"
  mkdir -p "$cache"
  debootstrap --variant=minbase bookworm "$cache/bookworm.new" "$mirror"
  mv "$cache/bookworm.new" "$cache/bookworm"
fi
mkdir -p "$cache/archives"

work=$(mktemp -d /var/tmp/morvane-install-test.XXXXXX)
root=$work/root
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  # Never remove a tree with something still mounted inside.
  if grep -qF " $work/" /proc/mounts; then
    echo "install-test: $work still has mounts; left in place" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
cp -a "$cache/bookworm" "$root"
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cat >"$root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb ${mirror%/debian}/debian-security bookworm-security main
SOURCES
cp "$cache"/archives/*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
mkdir "$root/tmp/morvane"
cp "${debs[@]}" tools/standin.sh "$root/tmp/morvane/"

# No service of a dependency starts inside the root.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"

in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
# The programs run in a network namespace of their own, with loopback alone.
offline() {
  unshare --net /bin/sh -c 'ip link set lo up && exec "$@"' sh \
    chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 "$@"
}
apt=(apt-get -y -qq -o Dpkg::Use-Pty=0)
echo "install-test: installing ${debs[*]##*/}"
in_root "${apt[@]}" update
inside=()
for deb in "${debs[@]}"; do inside+=("/tmp/morvane/${deb##*/}"); done
in_root "${apt[@]}" install --no-install-recommends "${inside[@]}" >/dev/null
cp -n "$root"/var/cache/apt/archives/*.deb "$cache/archives/" 2>/dev/null || true

fail() { echo "install-test: $*" >&2; exit 1; }
version=$(offline morvane --version)
[ "$version" = 1.0.0.1 ] || fail "morvane --version printed '$version'"
# Read whole: grep -q leaving early would end a longer help with SIGPIPE.
help=$(offline morvane --help) || fail "morvane --help failed"
grep -q -- --print <<<"$help" || fail "morvane --help lacks --print"
# The window starts from the installed files alone and runs until stopped.
status=0
window_err=$(offline timeout 3 env QT_QPA_PLATFORM=offscreen morvane 2>&1) || status=$?
[ "$status" -eq 124 ] || fail "the window ended with status $status: $window_err"

# The demo's two chains: 53 -> 54 -> 55 and 60 -> 61, 62; 52 blocks no one.
report=$(offline /bin/bash -c '. /tmp/morvane/standin.sh
  start_standin morvane-standin --listen 127.0.0.1:0 --demo
  morvane --print "127.0.0.1:$standin_port"')
echo "$report"
spids=$(echo "$report" | awk 'NR > 1 { print $3 }' | sort -n | tr '\n' ' ')
[ "$spids" = "53 54 55 60 61 62 " ] || fail "morvane --print listed sessions '$spids'"
heads=$(echo "$report" | awk '$2 == "死锁的进程" { print $3 }' | tr '\n' ' ')
[ "$heads" = "53 60 " ] || fail "morvane --print marked '$heads' as heads"

owned=$(in_root dpkg-query -L morvane morvane-standin)
in_root "${apt[@]}" purge morvane morvane-standin >/dev/null
left=()
while read -r path; do
  [ -n "$path" ] && { [ -e "$root$path" ] || [ -L "$root$path" ]; } || continue
  # A folder other packages share stays.
  [ -d "$root$path" ] && in_root dpkg-query -S "$path" >/dev/null 2>&1 && continue
  left+=("$path")
done <<<"$owned"
[ ${#left[@]} -eq 0 ] || fail "left behind after the purge: ${left[*]}"
echo "install-test: installed, ran and purged both packages; nothing left behind"
