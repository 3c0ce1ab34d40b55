#!/usr/bin/env bash
# Measures the desktop application as a user meets it, under a virtual X
# server: the time from start to the main window being shown, the resident
# memory after a minute of idling and the CPU used over that minute.
#   scripts/bench-startup.sh [BUILD_DIR] [RUNS] [IDLE_SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
runs=${2:-5}
idle=${3:-60}
app=$build/bin/orvo-attendance
[ -x "$app" ] || { echo "build $app first (cmake --build $build)"; exit 1; }

work=$(mktemp -d)
display=:$((200 + RANDOM % 500))
Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
cleanup() { kill "$xvfb" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
export DISPLAY=$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

# Every run gets fresh files; the browser the program opens at start is a no-op.
run_env() {
  mkdir -p "$work/$1/run" && chmod 700 "$work/$1/run"
  env XDG_DATA_HOME="$work/$1/data" XDG_RUNTIME_DIR="$work/$1/run" BROWSER=true "$app" &
}

title="Orvo Attendance v2.1.5"
echo "start to window shown (ms):"
times=()
for i in $(seq "$runs"); do
  start=$(date +%s%N)
  run_env "run$i"
  pid=$!
  until xdotool search --onlyvisible --name "$title" >/dev/null 2>&1; do sleep 0.002; done
  shown=$(date +%s%N)
  ms=$(((shown - start) / 1000000))
  times+=("$ms")
  echo "  run $i: $ms"
  kill "$pid"; wait "$pid" 2>/dev/null || true
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "  median: $(echo "$sorted" | sed -n "$(((runs + 1) / 2))p") ms, min $(echo "$sorted" | head -1), max $(echo "$sorted" | tail -1)"

echo "idle for ${idle} s:"
run_env idle
pid=$!
until xdotool search --onlyvisible --name "$title" >/dev/null 2>&1; do sleep 0.01; done
sleep 2  # the start-up schedule has run (portal at 1.8 s)
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks); s0=$(date +%s%N)
sleep "$idle"
t1=$(ticks); s1=$(date +%s%N)
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
cpu=$(awk -v t="$((t1 - t0))" -v hz="$hz" -v ns="$((s1 - s0))" 'BEGIN { printf "%.3f", 100 * (t / hz) / (ns / 1e9) }')
echo "  resident memory: $((rss_kb / 1024)) MB ($rss_kb kB)"
echo "  CPU over the idle period: $cpu % of one core"
kill "$pid"; wait "$pid" 2>/dev/null || true
