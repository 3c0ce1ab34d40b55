#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with its own unlocked
# gnome-keyring, so tests of the secret store never touch a real keyring.
# Usage: scripts/with-test-keyring.sh COMMAND [ARGS...]
set -euo pipefail
if [ "${ORVO_IN_TEST_KEYRING:-}" = 1 ]; then exec "$@"; fi
keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
export ORVO_IN_TEST_KEYRING=1
# A fresh HOME/XDG_DATA_HOME keeps the keyring files in the throw-away folder.
export HOME="$keyring_home" XDG_DATA_HOME="$keyring_home/share" XDG_RUNTIME_DIR="$keyring_home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- bash -c '
  printf "orvo-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  exec "$@"' bash "$@" 2> >(grep -v "Failed to set fd limit" >&2)
