#!/usr/bin/env bash
# Builds the Debian package of the desktop program from the README's build:
# build/package/orvo-attendance_<version>_amd64.deb. A release build: no
# tests, and the shutdown program cannot be swapped through the environment.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DORVO_BUILD_TESTS=OFF -DORVO_BUILD_BENCHMARKS=OFF -DORVO_BUILD_TOOLS=ON -DORVO_ALLOW_SHUTDOWN_OVERRIDE=OFF \
  "${launcher[@]}" >/dev/null
cmake --build build/package -j "${JOBS:-4}" --target orvo-attendance orvo-shutdown orvo_hicolor_icons orvo_package_docs
(cd build/package && cpack -G DEB)
deb=$(ls build/package/orvo-attendance_*_amd64.deb)
echo "package: $deb"
if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb"
fi
