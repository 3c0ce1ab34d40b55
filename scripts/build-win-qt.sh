#!/usr/bin/env bash
# Builds a static qtbase (Core, Gui, Widgets and the windows platform plugin)
# for 64-bit Windows with mingw-w64, from Debian's own qt6-base source package
# of the version installed for the Linux build, with that Linux Qt as the host
# Qt (moc, rcc, uic), and prints the folder that holds it.
#
# As with scripts/build-win-deps.sh the result lives outside the work tree, in
# a folder named after everything that goes into it (qt6-base version,
# compiler version, flags, toolchain file), built once per machine and reused by
# every later run and every clone; ORVO_WIN_QT_CACHE moves it. The build takes
# about 50 CPU-minutes; ORVO_WIN_QT_JOBS caps its parallelism (8 by default,
# or the number of cores if fewer). Nothing of the system's apt state is
# touched: the source lists go to a private folder.
set -euo pipefail
cd "$(dirname "$0")/.."

cores=$(nproc)
jobs=${ORVO_WIN_QT_JOBS:-$((cores < 8 ? cores : 8))}

version_of() { dpkg-query -W -f='${Version}' "$1"; }
qt_version=$(version_of qt6-base-dev)
host_tools_version=$(version_of qt6-base-dev-tools)
compiler_version=$(version_of g++-mingw-w64-x86-64-posix)
headers_version=$(version_of mingw-w64-x86-64-dev)
if [ "$qt_version" != "$host_tools_version" ]; then
  echo "build-win-qt: qt6-base-dev $qt_version and qt6-base-dev-tools $host_tools_version differ" >&2
  exit 1
fi

# Only what the shell and the overlay use. The +dfsg tarball lacks the
# bundled wintab, hence no tablet events; turning the opengl feature off breaks
# the windows plugin's window code, so only its input is switched off. Every
# third-party library is the bundled one: nothing is taken from the build
# machine.
qt_flags=(-DBUILD_SHARED_LIBS=OFF -DCMAKE_BUILD_TYPE=Release -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF
  -DFEATURE_tabletevent=OFF -DINPUT_opengl=no -DFEATURE_vulkan=OFF -DFEATURE_sql=OFF -DFEATURE_network=OFF
  -DFEATURE_printsupport=OFF -DFEATURE_testlib=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_dbus=OFF
  -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF
  -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF -DFEATURE_system_doubleconversion=OFF -DFEATURE_pkg_config=OFF)

key_text="qt6-base=$qt_version gcc=$compiler_version mingw=$headers_version flags=${qt_flags[*]}"
# Not this script's own text: a change of its comments or messages must not
# cost another half hour of building.
key_text+=" toolchain=$(sha256sum cmake/toolchain-mingw64.cmake | cut -c1-16)"
# shellcheck source=lib/win-cache.sh
. scripts/lib/win-cache.sh
win_cache_enter orvo-win-qt "$key_text" ORVO_WIN_QT_CACHE
echo "build-win-qt: building $key_text into $prefix with -j $jobs (log: $log)" >&2
fail() {
  tail -n 60 "$log" >&2
  echo "build-win-qt: $1 failed" >&2
  exit 1
}

# Nothing from the build machine's pkg-config either.
export PKG_CONFIG_LIBDIR=

debian_sources_fetch "qt6-base=$qt_version" || fail "apt-get source qt6-base"
(cd "$work/src" && dpkg-source --no-check -x qt6-base_*.dsc qtbase) >>"$log" 2>&1 || fail "unpacking qt6-base"

# The installed tree names its toolchain file by absolute path: the file goes
# with it, so that the cache stays usable whatever becomes of this work tree.
cp cmake/toolchain-mingw64.cmake "$prefix/toolchain-mingw64.cmake"

cmake -S "$work/src/qtbase" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$prefix/toolchain-mingw64.cmake" \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DORVO_WIN_DEPS= -DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER= "${qt_flags[@]}" >>"$log" 2>&1 ||
  fail "qtbase configure"
cmake --build "$work/build" -j "$jobs" >>"$log" 2>&1 || fail "qtbase build"
cmake --install "$work/build" >>"$log" 2>&1 || fail "qtbase install"

win_cache_done "$key_text"
