#!/usr/bin/env bash
# Copies the pictures the README shows from a build folder's screenshots/
# (written there by the GUI tests) into docs/screenshots/, which is committed.
# Run the tests first: scripts/with-test-keyring.sh ctest --test-dir build/default -L 'gui|x11'
#
#   scripts/update-docs-screenshots.sh [BUILD_DIR]   (default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/default}
from="$build/screenshots"
to=docs/screenshots
# The README's pictures, by their path below screenshots/.
pictures=(
  large/main_window.png
  overlay/overlay-en-normal-confirmed.png
  overlay/overlay-en-final.png
  overlay/dialog-en-back_confirm.png
  tray/tray-menu-leave.png
  e2e/desktop-online.png
  e2e/desktop-leave-armed.png
)

missing=0
for picture in "${pictures[@]}"; do
  if [ ! -f "$from/$picture" ]; then
    echo "update-docs-screenshots: $from/$picture is missing (run the GUI tests of $build first)" >&2
    missing=1
  fi
done
[ "$missing" -eq 0 ] || exit 1

mkdir -p "$to"
for picture in "${pictures[@]}"; do
  cp "$from/$picture" "$to/$(basename "$picture")"
  echo "update-docs-screenshots: $to/$(basename "$picture")"
done
