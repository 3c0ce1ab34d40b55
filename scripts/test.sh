#!/usr/bin/env bash
# Builds and runs every test: the normal build, the core under
# AddressSanitizer + UndefinedBehaviorSanitizer, the Windows platform layer
# and core under Wine, the whole Windows program under Wine, and a bounded
# fuzzing run. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Tests that run programs side by side (children, servers) share the cores;
# two of them per core keeps a small machine honest without idling a big one.
test_jobs=$((jobs * 2))

echo "== format"
scripts/check-format.sh

echo "== build (default)"
cmake --preset default >/dev/null
cmake --build build/default -j "$jobs"

echo "== tests (default)"
scripts/with-test-keyring.sh ctest --test-dir build/default --output-on-failure --timeout 300 -j "$test_jobs"

echo "== build (address + undefined sanitizers, core only)"
cmake --preset asan -DORVO_BUILD_GUI=OFF >/dev/null
cmake --build build/asan -j "$jobs"

echo "== tests (address + undefined sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  scripts/with-test-keyring.sh ctest --test-dir build/asan --output-on-failure --timeout 300 -j "$test_jobs" -LE no-sanitizer

if [ -x scripts/test-windows.sh ]; then
  echo "== Windows platform layer under Wine"
  scripts/test-windows.sh
fi

if [ -x scripts/test-windows-gui.sh ]; then
  echo "== the Windows program under Wine"
  scripts/test-windows-gui.sh
fi

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzing"
  scripts/fuzz.sh
fi
echo "== all tests passed"
