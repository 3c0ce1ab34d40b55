#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the Windows
# cross-build need. Safe to run again: it asks apt only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git clang clang-format libclang-rt-14-dev
  # core libraries
  libsqlite3-dev sqlite3 libsqlitecpp-dev nlohmann-json3-dev libboost-dev libboost-system-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates libsecret-1-dev libglib2.0-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  dbus dbus-x11 gnome-keyring libsecret-tools
  # desktop shell
  qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev
  xvfb xauth openbox xdotool wmctrl x11-utils imagemagick xdg-utils
  # the tray tests: an XEmbed tray host and a notification daemon
  trayer dunst
  fonts-dejavu-core fonts-noto-core fonts-noto-cjk fonts-thai-tlwg
  # the accessibility tree the screen-reader test reads; the package build and its check
  at-spi2-core python3-pyatspi lintian debootstrap
  # Windows side: cross compiler and a place to run what it builds
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64
  # ... and the core's libraries for it, from Debian's source packages
  # (scripts/build-win-deps.sh: dpkg-source unpacks, tclsh makes SQLite's amalgamation)
  dpkg-dev tcl
  # ... and a static qtbase for it (scripts/build-win-qt.sh: qt6-base's source,
  # built with the host Qt tools of qt6-base-dev-tools above as its moc and rcc)
  # shutdown helper talks to logind over D-Bus
  libsystemd-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^ii'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
