#!/usr/bin/env bash
# configure-win-gui.sh BUILD DEPS QT [CMAKE_ARGS...]: configures BUILD to
# cross-build the whole Windows program on the libraries of
# scripts/build-win-deps.sh (DEPS) and the Qt of scripts/build-win-qt.sh (QT).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$1 deps=$2 qt=$3
shift 3
# Paths into another build of the libraries or of Qt stay in CMake's cache:
# start afresh then.
if [ -f "$build/CMakeCache.txt" ] && { ! grep -qxF "ORVO_WIN_DEPS:PATH=$deps" "$build/CMakeCache.txt" ||
  ! grep -qF "CMAKE_TOOLCHAIN_FILE:FILEPATH=$qt/" "$build/CMakeCache.txt"; }; then
  rm -rf "$build"
fi
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Qt's toolchain file finds its own tree and goes on to the project's.
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" \
  -DQT_CHAINLOAD_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake" -DORVO_WIN_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release \
  -DORVO_BUILD_GUI=ON -DORVO_BUILD_TOOLS=OFF -DORVO_BUILD_BENCHMARKS=OFF -DORVO_BUILD_TESTS=OFF "${launcher[@]}" "$@" \
  --no-warn-unused-cli >/dev/null
