#!/usr/bin/env bash
# Installs the Debian package (scripts/package.sh) with apt into a fresh
# Debian 12 root made by debootstrap and shows that the installed program
# starts there and finds its artwork: it runs under xvfb-run, a screenshot of
# the display is taken (the header logo is the artwork it read).
# Needs root. The root stays in ROOT (default build/package/deb12-root) for a
# look around; remove it with `scripts/test-package.sh --clean`.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=${ROOT:-$PWD/build/package/deb12-root}

cleanup_mounts() {
  for m in "$ROOT/dev" "$ROOT/proc"; do
    if mountpoint -q "$m"; then umount "$m"; fi
  done
}
if [ "${1:-}" = "--clean" ]; then
  cleanup_mounts
  rm -rf "$ROOT"
  exit 0
fi

deb=$(ls build/package/orvo-attendance_*_amd64.deb 2>/dev/null || true)
[ -n "$deb" ] || { echo "test-package: run scripts/package.sh first" >&2; exit 1; }
command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap

if [ ! -x "$ROOT/usr/bin/apt-get" ]; then
  mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  debootstrap --variant=minbase bookworm "$ROOT" "$mirror" >/dev/null
fi
cp /etc/apt/sources.list.d/debian.sources "$ROOT/etc/apt/sources.list.d/"
mountpoint -q "$ROOT/proc" || mount -t proc proc "$ROOT/proc"
mountpoint -q "$ROOT/dev" || mount --bind /dev "$ROOT/dev"
trap cleanup_mounts EXIT
cp "$deb" "$ROOT/root/"
# A root kept from an earlier run gets the package anew: removed, then installed.
chroot "$ROOT" env DEBIAN_FRONTEND=noninteractive sh -c \
  "dpkg -r orvo-attendance >/dev/null 2>&1 || true
   apt-get update -qq && apt-get install -y -qq ./root/$(basename "$deb") xvfb xauth x11-apps >/dev/null"

# The installed program, started as a user would, with a data folder of its
# own; after a few seconds the screen is taken: the header logo shows
# that it read its artwork.
chroot "$ROOT" sh -s <<'IN_ROOT'
set -eu
export HOME=/root XDG_RUNTIME_DIR=/tmp/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
rm -f /tmp/screen.xwd /tmp/opened.txt
xvfb-run -a -s '-screen 0 1280x900x24' sh -c '
  orvo-attendance > /tmp/orvo-attendance.log 2>&1 &
  pid=$!
  for i in $(seq 1 50); do
    if ! kill -0 $pid 2>/dev/null; then break; fi
    if [ -s /tmp/orvo-attendance.log ] && [ "$i" -ge 20 ]; then break; fi
    sleep 0.2
  done
  xwd -root -silent > /tmp/screen.xwd
  kill -0 $pid 2>/dev/null && echo running > /tmp/alive.txt || echo exited > /tmp/alive.txt
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
'
echo "program: $(cat /tmp/alive.txt) after start"
echo "--- its log"
cat /tmp/orvo-attendance.log
IN_ROOT
echo "--- installed files"
chroot "$ROOT" dpkg -L orvo-attendance | grep -E 'bin/|assets/|\.desktop$|512x512'
if command -v convert >/dev/null; then
  mkdir -p build/package/screenshots
  convert "$ROOT/tmp/screen.xwd" build/package/screenshots/installed.png
  echo "screen: build/package/screenshots/installed.png"
fi
grep -q running "$ROOT/tmp/alive.txt"
