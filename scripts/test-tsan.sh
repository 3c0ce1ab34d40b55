#!/usr/bin/env bash
# Builds the core with ThreadSanitizer (the tsan preset, no GUI) and runs its
# tests in the private keyring session, with the suppressions for glib in
# scripts/tsan.supp. Not part of scripts/test.sh: a ThreadSanitizer build is
# slow to build and to run. Exits non-zero on any failure or report.
#
#   scripts/test-tsan.sh [ctest arguments...]   e.g. -R ActionJournal
set -euo pipefail
cd "$(dirname "$0")/.."

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
jobs=$(nproc)
[ "$jobs" -gt 6 ] && jobs=6

echo "== build (thread sanitizer, core only)"
cmake --preset tsan "${launcher[@]}" >/dev/null
cmake --build build/tsan -j "$jobs"

echo "== tests (thread sanitizer)"
# halt_on_error turns the first report into a failing test; second_deadlock_stack
# names both sides of a lock-order report.
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp:halt_on_error=1:second_deadlock_stack=1:history_size=4" \
  scripts/with-test-keyring.sh ctest --test-dir build/tsan --output-on-failure --timeout 600 -j "$jobs" \
  -LE no-sanitizer "$@"
echo "== thread sanitizer: all tests passed"
