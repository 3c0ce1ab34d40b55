#!/usr/bin/env bash
# Builds the application against the bundled portal simulator and starts both.
#   scripts/run-demo.sh            the computer starts unpaired: the application
#                                  opens the simulator's approval page
#   scripts/run-demo.sh --paired   the computer is paired from the start
#
# The demo build talks to http://127.0.0.1:8765 only, keeps its files in
# build/demo/data (not in your real data folder) and runs the shutdown helper
# in simulation mode, so a demo can never power the machine off.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

paired=0
case "${1:-}" in
  --paired) paired=1 ;;
  "") ;;
  *) echo "usage: $0 [--paired]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
cmake --preset demo >/dev/null
cmake --build build/demo -j "$(nproc)" --target orvo-attendance orvo-portal-sim orvo-shutdown

bin=$root/build/demo/bin
data=$root/build/demo/data
mkdir -p "$data"
port=8765
device_id=demo-device-0001
device_token=demo-token-0001

# The simulator keeps nothing between runs, so every run writes the
# configuration afresh: the same device ID, with credentials only when paired.
# The token is stored in the "DEV:" form, which is readable on every platform
# and meant for development only.
config_dir=$data/OrvoLeaveAttendance
mkdir -p "$config_dir"
if [ "$paired" = 1 ]; then
  token_b64=$(printf '%s' "$device_token" | base64)
  email=demo.employee@orvo-attendance.example account="Demo Employee" token="DEV:$token_b64"
  ws_url=ws://127.0.0.1:$port/api/device/ws
  command_url=http://127.0.0.1:$port/api/device/fallback/command
  ack_url=http://127.0.0.1:$port/api/device/fallback/ack
  sim_args=(--device "$device_id:$device_token")
else
  email="" account="" token="" ws_url="" command_url="" ack_url=""
  sim_args=()
fi
cat > "$config_dir/config.json" <<JSON
{
  "portal_url": "http://127.0.0.1:$port",
  "email": "$email",
  "account_name": "$account",
  "device_id": "$device_id",
  "encrypted_device_token": "$token",
  "ws_url": "$ws_url",
  "fallback_command_url": "$command_url",
  "fallback_ack_url": "$ack_url",
  "shutdown_seconds": 1800,
  "shutdown_session_id": "",
  "shutdown_deadline_epoch": 0.0,
  "recent_commands": {}
}
JSON

"$bin/orvo-portal-sim" --port "$port" "${sim_args[@]}" > "$data/portal-sim.log" 2>&1 &
sim_pid=$!
watch_pid=
trap 'kill $sim_pid $watch_pid 2>/dev/null || true' EXIT
echo "Portal simulator: http://127.0.0.1:$port/  (log: $data/portal-sim.log)"

log_file=$config_dir/application.log
if [ "$paired" = 0 ]; then
  echo "This computer starts unpaired: the application opens the approval page in the browser."
  echo "Approve it there (or on the simulator's page); the application pairs by itself."
  # Where no browser can be opened, the application's log names the page;
  # show that line here too, so nobody waits in front of a silent window.
  start_lines=$( [ -f "$log_file" ] && wc -l < "$log_file" || echo 0)
  (
    for _ in $(seq 600); do
      if [ -f "$log_file" ] && tail -n +"$((start_lines + 1))" "$log_file" | grep -m1 'Open this page in a browser'; then
        break
      fi
      sleep 1
    done
  ) &
  watch_pid=$!
fi

export XDG_DATA_HOME=$data
export ORVO_SHUTDOWN_PROGRAM=$bin/orvo-shutdown
export ORVO_SHUTDOWN_SIMULATION_STATE=$data/simulated-shutdown.json
echo "Simulated shutdown state: $ORVO_SHUTDOWN_SIMULATION_STATE"

# The approved device token is kept in the user's keyring, never in the
# file: the demo brings its own keyring (in build/demo/data/keyrings, password
# "demo"), unlocked, on a session bus of its own.
with_keyring=(dbus-run-session -- sh -c \
  'printf demo | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$@"' sh)

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running the application under a virtual X server (xvfb-run)."
  xvfb-run -a "${with_keyring[@]}" "$bin/orvo-attendance"
else
  "${with_keyring[@]}" "$bin/orvo-attendance"
fi
