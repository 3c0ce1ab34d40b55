#!/usr/bin/env bash
# Renders the simulator's approval page, the page a pairing request's
# "approvalUrl" opens, with headless Chromium, as a person would see it:
#   scripts/screenshot-approval-page.sh [BUILD_DIR]
# Writes BUILD_DIR/screenshots/pairing/approval_page.png and the copy the
# README shows, docs/screenshots/approval_page.png. Installs Debian's chromium
# first when it is missing (only this script needs it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
out=$build/screenshots/pairing
mkdir -p "$out" docs/screenshots

if ! command -v chromium >/dev/null; then
  echo "Installing Debian's chromium for the screenshot."
  if [ "$(id -u)" = 0 ]; then sudo=(); else sudo=(sudo); fi
  "${sudo[@]}" apt-get install -y --no-install-recommends chromium >/dev/null
fi
cmake --build "$build" --target orvo-portal-sim >/dev/null

work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$build/bin/orvo-portal-sim" --port 0 --quiet > "$work/sim.out" 2>&1 &
sim_pid=$!
origin=
for _ in $(seq 100); do
  origin=$(sed -n 's/^.*orvo-portal-sim listening on \(http[^ ]*\).*$/\1/p' "$work/sim.out" | head -1)
  [ -n "$origin" ] && break
  sleep 0.1
done
[ -n "$origin" ] || { echo "the simulator did not start:"; cat "$work/sim.out"; exit 1; }

# A pairing request with an inventory as the application sends it.
answer=$(curl -sf --noproxy 127.0.0.1 -H 'content-type: application/json' "$origin/api/device/bootstrap/start" -d '{
  "deviceId": "3f0c2a4e-8d1b-4c55-9e7a-2b6f1d0c9a41", "deviceName": "WS-FINANCE-07", "computerName": "WS-FINANCE-07",
  "windowsUsername": "ORVO\\ana.lim", "appVersion": "2.1.5", "helperVersion": "2.1.5",
  "osVersion": "Windows 11 10.0.22631", "architecture": "AMD64", "processorCount": "12",
  "cpuName": "Intel(R) Core(TM) i7-12700 CPU @ 2.10GHz", "ramGb": "15.7", "ramFreeGb": "7.2",
  "storageGb": "476.3 GB", "storageFreeGb": "201.9 GB", "storageDetails": "C: 476.3 GB / 201.9 GB free",
  "systemDrive": "C:", "inventoryUpdatedAt": "2026-12-18T08:30:00Z", "collectedAt": "2026-12-18T08:30:00Z"}')
url=$(printf '%s' "$answer" | sed -n 's/.*"approvalUrl":"\([^"]*\)".*/\1/p')
[ -n "$url" ] || { echo "no approvalUrl in: $answer"; exit 1; }

# --no-sandbox: Chromium refuses to run as root with its sandbox.
chromium --headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run --window-size=1000,1100 \
  --screenshot="$(realpath "$out")/approval_page.png" "$url" 2>"$work/chromium.err" || {
  cat "$work/chromium.err"
  exit 1
}
cp "$out/approval_page.png" docs/screenshots/approval_page.png
echo "$out/approval_page.png"
echo "docs/screenshots/approval_page.png"
