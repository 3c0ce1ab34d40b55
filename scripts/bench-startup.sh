#!/usr/bin/env bash
# Measures the desktop application as a user meets it, under a virtual X
# server, side by side with two references in the same run:
#   - an empty Qt 6 window (bench/empty_qt_window): time to the window shown,
#     idle CPU, wake-ups and resident memory;
#   - the journal-read floor (bench/journal_read_floor): the journal reads an
#     idle instance must make by its own schedule, on the same disk: idle CPU
#     and wake-ups;
#   - the stack floor (bench/stack_floor_window): a window of the program's
#     size with its kinds of text, one journal read and one failed request
#     through libcurl, and nothing else: resident memory, so that the share of
#     it that is the program's own shows beside what its libraries and window
#     take in any case.
# Each program is pinned to its own core (taskset); figures are medians of the
# runs, and the ratios compare the program with its references. All of it runs
# on a session bus (one of its own when none is set), as on a desktop.
#   scripts/bench-startup.sh [BUILD_DIR] [RUNS] [IDLE_SECONDS] [IDLE_RUNS]
# ORVO_APP names another program binary to measure (say a build of an earlier
# commit); ORVO_BENCH_CPUS the four cores to pin to (default "2 3 4 5");
# ORVO_BENCH_CONFIG a config.json each run of the program starts with (a
# paired device, so that the live connection's idle cost is measured too; the
# portal it names must be running).
set -euo pipefail
cd "$(dirname "$0")/.."
# A desktop session always has a session bus, and both programs talk to it at
# the start (Qt asks it for the accessibility bus). Without one, libdbus would
# launch a bus daemon for the program alone, a cost no user's start has.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$0" "$@" 2> >(grep -v 'Failed to set fd limit' >&2)
fi
build=${1:-build/default}
runs=${2:-5}
idle=${3:-60}
idle_runs=${4:-3}
app=${ORVO_APP:-$build/bin/orvo-attendance}
empty=$build/bin/empty_qt_window
floor=$build/bin/journal_read_floor
stack=$build/bin/stack_floor_window
read -r cpu_app cpu_ref cpu_floor cpu_stack <<<"${ORVO_BENCH_CPUS:-2 3 4 5}"
for program in "$app" "$empty" "$floor" "$stack"; do
  [ -x "$program" ] || { echo "build $program first (cmake --build $build)"; exit 1; }
done

work=$(mktemp -d)
display=:$((200 + RANDOM % 500))
Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
cleanup() { kill "$xvfb" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# The portal the program opens at 1.8 s goes to a browser that does nothing:
# xdg-open would start a real one, whose work would be counted as idle time.
mkdir -p "$work/path"
printf '#!/bin/sh\nexit 0\n' >"$work/path/xdg-open"
chmod +x "$work/path/xdg-open"
export PATH="$work/path:$PATH"
mkdir -p "$work/ref-run" && chmod 700 "$work/ref-run"

title="Orvo Attendance v2.1.5"
ref_title="Empty reference window $$"
stack_title="Stack floor window $$"

# Every run gets fresh files.
start_app() {
  mkdir -p "$work/$1/run" && chmod 700 "$work/$1/run"
  if [ -n "${ORVO_BENCH_CONFIG:-}" ]; then
    mkdir -p "$work/$1/data/OrvoLeaveAttendance"
    cp "$ORVO_BENCH_CONFIG" "$work/$1/data/OrvoLeaveAttendance/config.json"
  fi
  env XDG_DATA_HOME="$work/$1/data" XDG_RUNTIME_DIR="$work/$1/run" BROWSER=true taskset -c "$cpu_app" "$app" &
}
start_ref() { XDG_RUNTIME_DIR="$work/ref-run" taskset -c "$cpu_ref" "$empty" "$ref_title" & }
start_floor() {
  mkdir -p "$work/$1"
  taskset -c "$cpu_floor" "$floor" "$work/$1" &
}
# $1: a folder for its journal, $2: the size of the program's window
start_stack() {
  mkdir -p "$work/$1" "$work/$1-run" && chmod 700 "$work/$1-run"
  XDG_RUNTIME_DIR="$work/$1-run" taskset -c "$cpu_stack" "$stack" "$stack_title" "$2" "$work/$1" &
}
await_window() { until xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; do sleep 0.002; done; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "n/a (reference 0)" }'; }

# Time from start to the window shown, the program and the reference in turn.
time_to_window() {
  local start shown pid
  start=$(date +%s%N)
  if [ "$1" = app ]; then start_app "run$2"; else start_ref; fi
  pid=$!
  await_window "$([ "$1" = app ] && echo "$title" || echo "$ref_title")"
  shown=$(date +%s%N)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo $(((shown - start) / 1000000))
}
app_ms=(); ref_ms=()
echo "start to window shown (ms), program / empty Qt window:"
for i in $(seq "$runs"); do
  app_ms+=("$(time_to_window app "$i")")
  ref_ms+=("$(time_to_window ref "$i")")
  echo "  run $i: ${app_ms[-1]} / ${ref_ms[-1]}"
done
app_window=$(printf '%s\n' "${app_ms[@]}" | median)
ref_window=$(printf '%s\n' "${ref_ms[@]}" | median)

# CPU time in clock ticks of the whole process, and the context switches of
# its live threads (each one a wake-up).
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { s += $2 } END { print s + 0 }'; }
hz=$(getconf CLK_TCK)

declare -A cpu wakes rss
for kind in app ref floor stack; do cpu[$kind]=""; wakes[$kind]=""; rss[$kind]=""; done
echo "idle for ${idle} s, ${idle_runs} runs, all four at once:"
for i in $(seq "$idle_runs"); do
  start_app "idle$i"; pid_app=$!
  start_ref; pid_ref=$!
  start_floor "floor$i"; pid_floor=$!
  await_window "$title"; await_window "$ref_title"
  sleep 2  # the start-up schedule has run (portal at 1.8 s), the window has its size
  size=$(xdotool search --onlyvisible --name "$title" getwindowgeometry | awk '/Geometry:/ { print $2 }')
  start_stack "stack$i" "$size"; pid_stack=$!
  await_window "$stack_title"
  sleep 2  # its request has failed
  declare -A t0 w0
  for kind in app ref floor stack; do
    pid_var=pid_$kind; t0[$kind]=$(ticks "${!pid_var}"); w0[$kind]=$(switches "${!pid_var}")
  done
  s0=$(date +%s%N)
  sleep "$idle"
  s1=$(date +%s%N)
  line="  run $i:"
  for kind in app ref floor stack; do
    pid_var=pid_$kind; pid=${!pid_var}
    t1=$(ticks "$pid"); w1=$(switches "$pid")
    c=$(awk -v t="$((t1 - t0[$kind]))" -v hz="$hz" -v ns="$((s1 - s0))" 'BEGIN { printf "%.3f", 100 * (t / hz) / (ns / 1e9) }')
    w=$(awk -v w="$((w1 - w0[$kind]))" -v ns="$((s1 - s0))" 'BEGIN { printf "%.2f", w / (ns / 1e9) }')
    r=$(awk '/VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status")
    cpu[$kind]+="$c "; wakes[$kind]+="$w "; rss[$kind]+="$r "
    line+=" $kind ${c}% ${w}/s ${r}MB;"
  done
  echo "$line"
  kill "$pid_app" "$pid_ref" "$pid_floor" "$pid_stack"
  wait "$pid_app" "$pid_ref" "$pid_floor" "$pid_stack" 2>/dev/null || true
done
med() { tr ' ' '\n' <<<"${1% }" | median; }

row() { printf '%-26s %9s %13s %14s %12s %20s\n' "$@"; }
echo
row "median" "program" "empty window" "journal floor" "stack floor" "ratio"
row "time to window (ms)" "$app_window" "$ref_window" "-" "-" "$(ratio "$app_window" "$ref_window") of window"
row "idle CPU (% of one core)" "$(med "${cpu[app]}")" "$(med "${cpu[ref]}")" "$(med "${cpu[floor]}")" \
  "$(med "${cpu[stack]}")" "$(ratio "$(med "${cpu[app]}")" "$(med "${cpu[floor]}")") of floor"
row "wake-ups per second" "$(med "${wakes[app]}")" "$(med "${wakes[ref]}")" "$(med "${wakes[floor]}")" \
  "$(med "${wakes[stack]}")" "$(ratio "$(med "${wakes[app]}")" "$(med "${wakes[floor]}")") of floor"
row "resident memory (MB)" "$(med "${rss[app]}")" "$(med "${rss[ref]}")" "$(med "${rss[floor]}")" \
  "$(med "${rss[stack]}")" "$(ratio "$(med "${rss[app]}")" "$(med "${rss[ref]}")") of window"
row "" "" "" "" "" "$(ratio "$(med "${rss[app]}")" "$(med "${rss[stack]}")") of stack floor"
row "" "" "" "" "" "stack floor $(ratio "$(med "${rss[stack]}")" "$(med "${rss[ref]}")") of window"
