#!/usr/bin/env bash
# Builds the libFuzzer target for the HTTP answer rules with clang
# (fuzzer + address + undefined sanitizers) straight from its source files and
# runs it for a bounded time. Exits non-zero when it finds anything.
#
#   FUZZ_SECONDS   how long to run (default 60)
#   FUZZ_BUILD     where the binary, the growing corpus and any crash input go
#                  (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
out=${FUZZ_BUILD:-build/fuzz}
cxx=${FUZZ_CXX:-clang++}
mkdir -p "$out/corpus" "$out/artifacts"

cloud=src/orvo_leave_back_support/cloud
echo "fuzz: building $out/http_answer_fuzzer with $cxx"
"$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Isrc \
  fuzz/http_answer_fuzzer.cpp "$cloud/http_answer.cpp" "$cloud/utf8_decode.cpp" "$cloud/json_request.cpp" \
  -o "$out/http_answer_fuzzer"

log="$out/http_answer_fuzzer.log"
echo "fuzz: running for ${seconds}s (log: $log)"
status=0
# The corpus in the build folder grows from run to run; fuzz/corpus holds the
# seeds and is only read.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$out/http_answer_fuzzer" \
  -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  -dict=fuzz/http_answer.dict -print_final_stats=1 \
  -artifact_prefix="$out/artifacts/" \
  "$out/corpus" fuzz/corpus >"$log" 2>&1 || status=$?

executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  echo "fuzz: FAILED (exit $status) after ${executions:-?} executions; inputs in $out/artifacts/"
  exit 1
fi
echo "fuzz: nothing found in ${executions:-?} executions ($(ls "$out/corpus" | wc -l) corpus entries)"
