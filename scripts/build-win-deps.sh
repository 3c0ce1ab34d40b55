#!/usr/bin/env bash
# Builds the libraries the core needs for 64-bit Windows (SQLite from its
# amalgamation, SQLiteCpp, libcurl on Schannel, and OpenSSL for the WebSocket
# client's TLS stream, which Debian does not ship for mingw) with mingw-w64, from Debian's
# own source packages of the very versions installed for the Linux build, and
# prints the folder that holds them. Boost and nlohmann are header-only and
# come from the Linux packages.
#
# The result lives outside the work tree, in a folder named after everything
# that goes into it (package versions, compiler version, flags, this script),
# so that it is built once per machine and reused by every later run and every
# clone; ORVO_WIN_DEPS_CACHE moves it. Nothing of the system's apt state is
# touched: the source lists go to a private folder.
set -euo pipefail
cd "$(dirname "$0")/.."

triplet=x86_64-w64-mingw32
cc=$triplet-gcc-posix
cxx=$triplet-g++-posix
jobs=$(nproc)
flags="-O2"
sqlite_defines="-DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA=1 -DSQLITE_DEFAULT_FOREIGN_KEYS=0"

version_of() { dpkg-query -W -f='${Version}' "$1"; }
sqlite_version=$(version_of libsqlite3-dev)
sqlitecpp_version=$(version_of libsqlitecpp-dev)
curl_version=$(version_of libcurl4-openssl-dev)
# Nothing on the Linux side links against the Windows OpenSSL, and the archive
# keeps the source of neither the installed version nor (on this machine's
# mirror) the security suite's newest: the version of the release's own suite.
release=$(sed -n 's/^Suites: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources | head -n 1)
openssl_version=$(apt-cache madison libssl-dev | awk -F'|' -v suite=" $release/main" \
  'index($3, suite) { gsub(/ /, "", $2); print $2; exit }')
if [ -z "$openssl_version" ]; then openssl_version=$(version_of libssl-dev); fi
compiler_version=$(version_of g++-mingw-w64-x86-64-posix)
headers_version=$(version_of mingw-w64-x86-64-dev)

key_text="sqlite3=$sqlite_version sqlitecpp=$sqlitecpp_version curl=$curl_version openssl=$openssl_version"
key_text+=" gcc=$compiler_version"
key_text+=" mingw=$headers_version flags=$flags sqlite=$sqlite_defines script=$(sha256sum "$0" | cut -c1-16)"
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
cache_root=${ORVO_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/orvo-win-deps}
prefix=$cache_root/$key

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache_root"
# Two runs at once (two clones on one machine) build it once.
exec 9>"$cache_root/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orvo-win-deps.XXXXXX")
trap 'rm -rf "$work"; [ -f "$prefix/.complete" ] || rm -rf "$prefix"' EXIT
# Built in place: the installed CMake files name their own folder.
stage=$prefix
rm -rf "$prefix"
log=$work/build.log
echo "build-win-deps: building $key_text into $prefix (log: $log)" >&2
fail() {
  tail -n 40 "${2:-$log}" >&2
  echo "build-win-deps: $1 failed (log: ${2:-$log})" >&2
  if [ -n "${curl_job:-}" ]; then kill "$curl_job" 2>/dev/null || true; fi
  if [ -n "${openssl_job:-}" ]; then kill "$openssl_job" 2>/dev/null || true; fi
  exit 1
}

# Debian's source packages from the archive the machine already uses.
# Lists and apt's binary caches go to the work folder too.
mkdir -p "$work/lists/partial" "$work/apt-cache/archives/partial" "$work/src"
sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$work/debian-src.sources"
apt_private=(-o "Dir::Etc::SourceList=$work/debian-src.sources" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/apt-cache" -o Debug::NoDropPrivs=1
  -o APT::Sandbox::User=root)
apt-get -qq "${apt_private[@]}" update >>"$log" 2>&1 || fail "apt-get update (deb-src)"
(cd "$work/src" && apt-get -qq "${apt_private[@]}" source --download-only \
  "sqlite3=$sqlite_version" "sqlitecpp=$sqlitecpp_version" "curl=$curl_version" \
  "openssl=$openssl_version") >>"$log" 2>&1 ||
  fail "apt-get source"
for dsc in "$work"/src/*.dsc; do
  (cd "$work/src" && dpkg-source --no-check -x "$dsc") >>"$log" 2>&1 || fail "unpacking $(basename "$dsc")"
done
src_of() { find "$work/src" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n 1; }

toolchain=$PWD/cmake/toolchain-mingw64.cmake
cmake_common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DORVO_WIN_DEPS="$stage" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF
  -DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)

# libcurl on Schannel, HTTP(S) only, nothing it would look for on the build
# machine (no zlib, IDN, PSL, SSH, HTTP/2). Its configure step runs one
# check after another on one core, so it goes alongside SQLite's build.
curl_log=$work/curl.log
build_curl() {
  cmake -S "$(src_of curl)" -B "$work/curl" "${cmake_common[@]}" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF \
    -DHTTP_ONLY=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_ARES=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF -DCURL_DISABLE_LDAP=ON \
    -DCURL_DISABLE_LDAPS=ON >>"$curl_log" 2>&1 || fail "libcurl configure" "$curl_log"
  cmake --build "$work/curl" -j "$jobs" --target install >>"$curl_log" 2>&1 || fail "libcurl build" "$curl_log"
}
mkdir -p "$stage/include" "$stage/lib"
build_curl &
curl_job=$!

# OpenSSL, static, the libraries and headers only: the WebSocket client's TLS
# stream (Beast speaks TLS through OpenSSL alone). No engines or modules to
# load at run time; only the libraries are built.
openssl_log=$work/openssl.log
build_openssl() {
  local src
  src=$(src_of openssl)
  (cd "$src" && CC=$cc CXX=$cxx AR=$triplet-ar RANLIB=$triplet-ranlib RC=$triplet-windres \
    ./Configure mingw64 no-shared no-module no-engine no-tests "$flags" \
    --prefix="$stage" --libdir=lib --openssldir="$stage/ssl") >>"$openssl_log" 2>&1 ||
    fail "OpenSSL configure" "$openssl_log"
  make -C "$src" -j "$jobs" build_libs >>"$openssl_log" 2>&1 || fail "OpenSSL build" "$openssl_log"
  make -C "$src" install_dev >>"$openssl_log" 2>&1 || fail "OpenSSL install" "$openssl_log"
}
build_openssl &
openssl_job=$!

# SQLite: the amalgamation made from the source tree, then one object.
sqlite_src=$(src_of sqlite3)
mkdir -p "$work/sqlite"
(cd "$work/sqlite" && "$sqlite_src/configure" --disable-tcl >>"$log" 2>&1 && make -j "$jobs" sqlite3.c >>"$log" 2>&1) ||
  fail "the SQLite amalgamation"
# shellcheck disable=SC2086
$cc $flags $sqlite_defines -c "$work/sqlite/sqlite3.c" -o "$work/sqlite/sqlite3.o" >>"$log" 2>&1 || fail "sqlite3.c"
$triplet-ar rcs "$stage/lib/libsqlite3.a" "$work/sqlite/sqlite3.o"
cp "$work/sqlite/sqlite3.h" "$work/sqlite/sqlite3ext.h" "$stage/include/"

# SQLiteCpp against that SQLite.
cmake -S "$(src_of sqlitecpp)" -B "$work/sqlitecpp" "${cmake_common[@]}" -DSQLITECPP_INTERNAL_SQLITE=OFF \
  -DSQLITECPP_RUN_CPPLINT=OFF -DSQLITECPP_RUN_CPPCHECK=OFF -DSQLITECPP_BUILD_TESTS=OFF \
  -DSQLITECPP_BUILD_EXAMPLES=OFF -DSQLITECPP_USE_STACK_PROTECTION=OFF \
  -DSQLite3_INCLUDE_DIR="$stage/include" -DSQLite3_LIBRARY="$stage/lib/libsqlite3.a" >>"$log" 2>&1 ||
  fail "SQLiteCpp configure"
cmake --build "$work/sqlitecpp" -j "$jobs" --target install >>"$log" 2>&1 || fail "SQLiteCpp build"

wait "$curl_job" || exit 1
wait "$openssl_job" || exit 1

# The header-only libraries, seen through the cross-build's find root.
ln -s /usr/include/boost "$stage/include/boost"
ln -s /usr/include/nlohmann "$stage/include/nlohmann"
mkdir -p "$stage/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$stage/share/cmake/"

printf '%s\n' "$key_text" >"$prefix/.complete"
echo "$prefix"
