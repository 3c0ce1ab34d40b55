#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang with the fuzzer,
# address and undefined sanitizers) and runs each for a bounded time, a few
# side by side. Exits non-zero when any of them finds anything.
#
#   FUZZ_SECONDS       how long the HTTP answer and WebSocket message targets run (default 60)
#   FUZZ_SECONDS_EACH  how long each other target runs (default 30)
#   FUZZ_TARGETS       which targets, by name without "_fuzzer" (default all)
#   FUZZ_JOBS          how many run at once (default 2)
#   FUZZ_OUT           where the growing corpora, logs and any crash input go
#                      (default build/fuzz/runs)
set -euo pipefail
cd "$(dirname "$0")/.."

http_seconds=${FUZZ_SECONDS:-60}
each_seconds=${FUZZ_SECONDS_EACH:-30}
targets=${FUZZ_TARGETS:-"http_answer ws_message app_config iso_time cloud_answer activity_log"}
jobs=${FUZZ_JOBS:-2}
out=${FUZZ_OUT:-build/fuzz/runs}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
echo "fuzz: building the fuzz preset"
cmake --preset fuzz "${launcher[@]}" >/dev/null
cmake --build build/fuzz -j "${FUZZ_BUILD_JOBS:-4}" >/dev/null

# The longest input worth trying: an HTTP answer and a config.json well
# beyond anything real, a time text, a log larger than one read block, a
# handful of cloud answers.
max_len() {
  case "$1" in
    http_answer | app_config | ws_message) echo 16384 ;;
    iso_time) echo 128 ;;
    activity_log) echo 140000 ;;
    *) echo 8192 ;;
  esac
}

run_one() {
  local name=$1 seconds=$2
  local dir="$out/$name"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  local dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  # The corpus in the build folder grows from run to run; the seeds under
  # fuzz/corpus are only read.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build/fuzz/bin/${name}_fuzzer" \
    -max_total_time="$seconds" -max_len="$(max_len "$name")" -timeout=10 -rss_limit_mb=2048 \
    "${dict[@]}" -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
    "$dir/corpus" "fuzz/corpus/$name" >"$dir/log" 2>&1
}

report() {
  local name=$1 status=$2
  local dir="$out/$name"
  local executions
  executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' || true)
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$dir/log"
    echo "fuzz: $name FAILED (exit $status) after ${executions:-?} executions; inputs in $dir/artifacts/"
    return 1
  fi
  echo "fuzz: $name found nothing in ${executions:-?} executions ($(ls "$dir/corpus" | wc -l) corpus entries)"
}

declare -A running=()
failed=0
finish_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  report "${running[$pid]}" "$status" || failed=1
  unset "running[$pid]"
}

for name in $targets; do
  case "$name" in
    http_answer | ws_message) seconds=$http_seconds ;;
    *) seconds=$each_seconds ;;
  esac
  while [ "${#running[@]}" -ge "$jobs" ]; do finish_one; done
  echo "fuzz: running $name for ${seconds}s (log: $out/$name/log)"
  run_one "$name" "$seconds" &
  running[$!]=$name
done
while [ "${#running[@]}" -gt 0 ]; do finish_one; done
exit "$failed"
