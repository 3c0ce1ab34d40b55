#!/usr/bin/env bash
# Makes the zip a Windows user unpacks: OrvoAttendance.exe as released (no
# tests, no shutdown program override, stripped), its assets folder and a
# README.txt on starting it at login. Cross-built in build-mingw-release on
# the caches of scripts/build-win-deps.sh and scripts/build-win-qt.sh. Prints
# the zip's path.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-mingw-release
deps=$(scripts/build-win-deps.sh)
qt=$(scripts/build-win-qt.sh)
scripts/lib/configure-win-gui.sh "$build" "$deps" "$qt" -DORVO_ALLOW_SHUTDOWN_OVERRIDE=OFF
cmake --build "$build" -j "$(nproc)" --target windows-zip >&2
version=$(sed -n 's/^project(OrvoAttendance VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
echo "$PWD/$build/OrvoAttendance-$version-windows-x64.zip"
