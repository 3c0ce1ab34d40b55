#!/usr/bin/env bash
# Cross-builds the whole Windows program, OrvoAttendance.exe with its GUI, on
# the static Qt of scripts/build-win-qt.sh, checks that it needs no DLL beyond
# the system's, and runs it under Wine on a private Xvfb display with a window
# manager, against the Linux portal simulator on loopback and the Windows
# shutdown stand-in (tests/windows/gui/wine_gui_test.py says what is shown).
# Screenshots go to build-mingw-gui/screenshots/wine/. Then makes the zip a
# Windows user unpacks (scripts/package-windows.sh) and checks what is in it.
# Needs the default build's portal simulator (build/default/bin). Exits
# non-zero on any failure; leaves nothing behind but the build folders and
# the caches.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-mingw-gui
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
objdump=x86_64-w64-mingw32-objdump
sim=${ORVO_PORTAL_SIM:-build/default/bin/orvo-portal-sim}
for tool in "$wine" "$wineserver" "$sim" "$(command -v Xvfb || echo Xvfb)" "$(command -v openbox || echo openbox)" \
  "$(command -v xdotool || echo xdotool)" "$(command -v wmctrl || echo wmctrl)" "$(command -v $objdump || echo $objdump)"; do
  if [ ! -x "$tool" ]; then
    echo "test-windows-gui: $tool is missing (scripts/install-deps.sh; the simulator: the default build)" >&2
    exit 1
  fi
done

echo "-- libraries and Qt for Windows"
deps=$(scripts/build-win-deps.sh)
qt=$(scripts/build-win-qt.sh)
echo "   $deps"
echo "   $qt"

# The portal origin is fixed at build time, as in the demo build: this build's
# is the simulator's port on loopback (ORVO_WIN_GUI_PORT moves it).
port=${ORVO_WIN_GUI_PORT:-47615}
scripts/lib/configure-win-gui.sh "$build" "$deps" "$qt" -DORVO_ALLOW_SHUTDOWN_OVERRIDE=ON \
  -DORVO_PORTAL_URL="http://127.0.0.1:$port"
echo "-- cross build ($build)"
cmake --build "$build" -j "$(nproc)" --target orvo-attendance orvo-shutdown window_probe

exe=$build/bin/OrvoAttendance.exe
echo "-- $exe: only the system's DLLs, its icon and version"
scripts/lib/check-win-exe.sh "$exe"

prefix=$(mktemp -d "${TMPDIR:-/tmp}/orvo-wine-gui.XXXXXX")
display_file="$prefix.display"
xvfb_pid=""
wm_pid=""
sim_pid=""
cleanup() {
  WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
  for pid in "$sim_pid" "$wm_pid" "$xvfb_pid"; do
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$prefix" "$display_file" "$prefix.sim"
}
trap cleanup EXIT

Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$display_file" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.05; done
if [ ! -s "$display_file" ]; then echo "test-windows-gui: Xvfb did not start" >&2; exit 1; fi
export DISPLAY=":$(cat "$display_file")"
openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.05; done

export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
echo "-- Wine prefix $prefix (Windows 10)"
if ! "$wine" reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f >/dev/null 2>&1; then
  echo "test-windows-gui: cannot create the Wine prefix" >&2
  exit 1
fi
# The approval page and the update download open no browser here.
"$wine" reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ /d true /f >/dev/null 2>&1
appdata_win=$("$wine" cmd.exe /c 'echo %APPDATA%' 2>/dev/null | tr -d '\r')
appdata=$("$wine" winepath.exe -u "$appdata_win" 2>/dev/null | tr -d '\r')
win_path() { "$wine" winepath.exe -w "$1" 2>/dev/null | tr -d '\r'; }

device=wine-gui-device-0001:wine-gui-token-0001
"$sim" --port "$port" --quiet --device "$device" >"$prefix.sim" 2>&1 &
sim_pid=$!
for _ in $(seq 200); do grep -q 'listening on ' "$prefix.sim" && break; sleep 0.05; done
sim_origin=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$prefix.sim" | head -n 1)
if [ -z "$sim_origin" ]; then
  echo "test-windows-gui: the portal simulator did not start on port $port (in use? ORVO_WIN_GUI_PORT moves it):" >&2
  cat "$prefix.sim" >&2
  exit 1
fi
echo "-- portal simulator (Linux) at $sim_origin"

state=$prefix/shutdown-state.json
shots=$build/screenshots/wine
logs=$build/wine-logs
rm -rf "$shots" "$logs"
mkdir -p "$shots" "$logs"
status=0
ORVO_GUI_WINE=$wine ORVO_GUI_APP=$(win_path "$PWD/$exe") ORVO_GUI_SHUTDOWN=$(win_path "$PWD/$build/bin/orvo-shutdown.exe") \
  ORVO_GUI_PROBE="$PWD/$build/bin/window_probe.exe" \
  ORVO_GUI_DATA="${appdata%/}/OrvoLeaveAttendance" ORVO_GUI_STATE_UNIX=$state ORVO_GUI_STATE_WIN=$(win_path "$state") \
  ORVO_GUI_SIM=$sim_origin ORVO_GUI_DEVICE=$device ORVO_GUI_SCREENSHOTS=$shots ORVO_GUI_LOGS=$logs no_proxy=127.0.0.1,localhost \
  python3 tests/windows/gui/wine_gui_test.py || status=1

echo "-- the zip for Windows users"
zip=$(scripts/package-windows.sh)
listing=$(unzip -Z1 "$zip")
for entry in OrvoAttendance.exe README.txt assets/orvo_attendance.ico assets/orvo_attendance.png; do
  if ! grep -qx "[^/]*/$entry" <<<"$listing"; then
    echo "test-windows-gui: $zip lacks $entry" >&2
    status=1
  fi
done
unpacked=$prefix/zip
mkdir -p "$unpacked"
unzip -q "$zip" -d "$unpacked"
released=$(find "$unpacked" -name OrvoAttendance.exe | head -n 1)
scripts/lib/check-win-exe.sh "$released" || status=1
if grep -qa ORVO_SHUTDOWN_PROGRAM "$released"; then
  echo "test-windows-gui: the released program reads ORVO_SHUTDOWN_PROGRAM" >&2
  status=1
fi

if [ "$status" -ne 0 ]; then
  echo "test-windows-gui: FAILED" >&2
  exit 1
fi
echo "-- the Windows program under Wine and its zip: all passed"
