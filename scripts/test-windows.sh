#!/usr/bin/env bash
# Cross-builds the core (everything without Qt) for 64-bit Windows with
# mingw-w64, with its test programs and the platform layer's, and runs them
# under Wine in a private, throw-away prefix (on a private Xvfb display, so
# that message boxes can appear). The libraries for Windows come from
# scripts/build-win-deps.sh, built once per machine into a cache folder.
# Exits non-zero on any failure; leaves nothing behind but the build folder
# and that cache.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-mingw
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
for tool in "$wine" "$wineserver" "$(command -v Xvfb || echo Xvfb)" "$(command -v x86_64-w64-mingw32-g++-posix || echo mingw)"; do
  if [ ! -x "$tool" ]; then
    echo "test-windows: $tool is missing; scripts/install-deps.sh installs it" >&2
    exit 1
  fi
done

echo "-- libraries for Windows"
deps=$(scripts/build-win-deps.sh)
echo "   $deps"

echo "-- cross build ($build)"
# Paths into another build of the libraries stay in CMake's cache: start afresh.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qxF "ORVO_WIN_DEPS:PATH=$deps" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DORVO_WIN_DEPS="$deps" \
  -DORVO_PLATFORM_ONLY=OFF -DORVO_BUILD_GUI=OFF -DORVO_BUILD_TOOLS=OFF -DORVO_BUILD_BENCHMARKS=OFF \
  -DORVO_BUILD_TESTS=ON -DORVO_ALLOW_SHUTDOWN_OVERRIDE=ON "${launcher[@]}" --no-warn-unused-cli >/dev/null
cmake --build "$build" -j "$(nproc)"

prefix=$(mktemp -d "${TMPDIR:-/tmp}/orvo-wine.XXXXXX")
display_file="$prefix.display"
xvfb_pid=""
sim_pid=""
cleanup() {
  WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$prefix" "$display_file" "$prefix.sim"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number to fd 3.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$display_file" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.05; done
if [ ! -s "$display_file" ]; then echo "test-windows: Xvfb did not start" >&2; exit 1; fi

export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all DISPLAY=":$(cat "$display_file")"
# Lets the browser test install its stand-in browser: this Windows is thrown away.
export ORVO_TEST_THROWAWAY_WINDOWS=1
tests="$build/bin/platform_win_tests.exe"

echo "-- Wine prefix $prefix (Windows 10)"
# The first command creates the prefix; Wine's own notes about it go nowhere.
if ! "$wine" reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f >/dev/null 2>&1; then
  echo "test-windows: cannot create the Wine prefix" >&2
  exit 1
fi

# The Linux portal simulator of the default build, for the HTTP client's
# Windows tests (they skip, saying so, when it is not built).
sim=${ORVO_PORTAL_SIM:-build/default/bin/orvo-portal-sim}
if [ -x "$sim" ]; then
  sim_device=wine-device-0001:wine-token-0001
  "$sim" --port 0 --quiet --device "$sim_device" >"$prefix.sim" 2>&1 &
  sim_pid=$!
  for _ in $(seq 200); do grep -q 'listening on ' "$prefix.sim" && break; sleep 0.05; done
  sim_origin=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$prefix.sim" | head -n 1)
  if [ -z "$sim_origin" ]; then echo "test-windows: the portal simulator did not start" >&2; exit 1; fi
  export ORVO_TEST_SIM_ORIGIN="$sim_origin" ORVO_TEST_SIM_DEVICE="$sim_device" no_proxy=127.0.0.1,localhost
  echo "-- portal simulator (Linux) at $sim_origin"
else
  echo "-- no portal simulator at $sim (build the default preset): the HTTP client and end-to-end tests skip"
fi

status=0
# Wine takes the Windows language from LANG, and the character set of Unix
# file names from the C library's locale: a locale the host does not have
# (en_US.UTF-8 on a bare Debian) leaves it ASCII, and no file with a name
# beyond ASCII can be made. C.UTF-8 always exists and gives English, 437.
echo "-- platform_win_tests (English, code page 437)"
LANG=C.UTF-8 LC_ALL=C.UTF-8 ORVO_EXPECT_OEM_CODE_PAGE=437 ORVO_EXPECT_THREAD_DESCRIPTION=1 "$wine" "$tests" --gtest_brief=1 || status=1

# The core's own test programs. Each prints the tests it skips under Windows
# with the reason.
for program in journal_tests controller_tests config_tests http_unit_tests http_client_wine_tests journal_durability_tests \
  orvo_shutdown_tests; do
  echo "-- $program"
  LANG=C.UTF-8 LC_ALL=C.UTF-8 "$wine" "$build/bin/$program.exe" --gtest_brief=1 || status=1
done

# These drive the simulator through its control interface and reset it for
# every test: they come after the programs that use the device paired at its
# start.
for program in safety_e2e_tests safety_invariant_tests websocket_wine_tests connection_e2e_tests; do
  if [ -n "$sim_pid" ]; then
    echo "-- $program"
    LANG=C.UTF-8 LC_ALL=C.UTF-8 "$wine" "$build/bin/$program.exe" --gtest_brief=1 || status=1
  else
    echo "-- $program skipped: no portal simulator"
  fi
done

# The shutdown command's texts in the other display languages arrive in their
# own code pages (these runs make no files).
for locale in th_TH:874 zh_TW:950; do
  echo "-- shutdown output in ${locale%%:*} (code page ${locale##*:})"
  LANG="${locale%%:*}.UTF-8" LC_ALL="${locale%%:*}.UTF-8" ORVO_EXPECT_OEM_CODE_PAGE="${locale##*:}" \
    "$wine" "$tests" --gtest_brief=1 --gtest_filter='ShutdownRunnerTest.OutputIsDecodedFromTheConsoleCodePage' || status=1
done

if [ "$status" -ne 0 ]; then
  echo "test-windows: FAILED" >&2
  exit 1
fi
echo "-- Windows core and platform layer: all passed"
