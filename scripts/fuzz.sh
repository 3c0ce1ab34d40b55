#!/usr/bin/env bash
# Builds the libFuzzer targets (the HTTP answer rules, the WebSocket message
# handling) with clang (fuzzer + address + undefined sanitizers) straight from
# their source files and runs each for a bounded time. Exits non-zero when
# either finds anything.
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

# Runs one built target for the time given; exits when it finds anything.
#   run_target NAME DICT SEEDS [LEAKS]   (LEAKS: 1 to report leaks, the default)
run_target() {
  local name=$1 dict=$2 seeds=$3 leaks=${4:-1}
  local log="$out/$name.log" corpus="$out/corpus"
  [ "$name" = http_answer_fuzzer ] || corpus="$out/${name%_fuzzer}_corpus"
  mkdir -p "$corpus"
  echo "fuzz: running $name for ${seconds}s (log: $log)"
  local status=0
  # The corpus in the build folder grows from run to run; the seeds in fuzz/
  # are only read.
  ASAN_OPTIONS=detect_leaks=$leaks:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$out/$name" \
    -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
    -dict="$dict" -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/" \
    "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  local executions
  executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$log"
    echo "fuzz: FAILED $name (exit $status) after ${executions:-?} executions; inputs in $out/artifacts/"
    exit 1
  fi
  echo "fuzz: nothing found in ${executions:-?} executions of $name ($(ls "$corpus" | wc -l) corpus entries)"
}

run_target http_answer_fuzzer fuzz/http_answer.dict fuzz/corpus

# The WebSocket message handling of the connection manager, with the cloud,
# configuration and platform code it reaches, built the same way.
gen="$out/generated/orvo_leave_back_support"
mkdir -p "$gen"
version=$(sed -n 's/^project(OrvoAttendance VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
sed -e "s/@PROJECT_VERSION@/$version/" -e "s|@ORVO_PORTAL_URL@|https://portal.orvo-attendance.example|" \
  src/orvo_leave_back_support/app_constants.h.in >"$gen/app_constants.h"
echo "fuzz: building $out/ws_message_fuzzer with $cxx"
# shellcheck disable=SC2046
"$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Isrc -I"$out/generated" $(pkg-config --cflags libsecret-1) \
  fuzz/ws_message_fuzzer.cpp "$cloud"/*.cpp src/orvo_leave_back_support/config/*.cpp \
  src/orvo_v2_local/iso_time.cpp src/platform/*.cpp src/platform/posix/*.cpp \
  -o "$out/ws_message_fuzzer" $(pkg-config --libs libsecret-1) -lcurl -lssl -lcrypto -lpthread

# The manager's threads and its shared configuration are made once and kept
# for the whole run, so leaks are not asked about.
run_target ws_message_fuzzer fuzz/ws_message.dict fuzz/ws_corpus 0
