#!/usr/bin/env bash
# Builds the application against the bundled portal simulator and starts both.
#
# The demo build talks to http://127.0.0.1:8765 only, keeps its files in
# build/demo/data (not in your real data folder) and runs the shutdown helper
# in simulation mode, so a demo can never power the machine off.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
cmake --preset demo >/dev/null
cmake --build build/demo -j "$(nproc)" --target orvo-attendance orvo-portal-sim orvo-shutdown

bin=$root/build/demo/bin
data=$root/build/demo/data
mkdir -p "$data"
port=8765
device_id=demo-device-0001
device_token=demo-token-0001

# A device that is paired with the simulator from the start. The token is
# stored in the "DEV:" form, which is readable on every platform and meant
# for development only.
config_dir=$data/OrvoLeaveAttendance
mkdir -p "$config_dir"
if [ ! -f "$config_dir/config.json" ]; then
  token_b64=$(printf '%s' "$device_token" | base64)
  cat > "$config_dir/config.json" <<JSON
{
  "portal_url": "http://127.0.0.1:$port",
  "email": "demo.employee@orvo-attendance.example",
  "account_name": "Demo Employee",
  "device_id": "$device_id",
  "encrypted_device_token": "DEV:$token_b64",
  "ws_url": "ws://127.0.0.1:$port/api/device/ws",
  "fallback_command_url": "http://127.0.0.1:$port/api/device/fallback/command",
  "fallback_ack_url": "http://127.0.0.1:$port/api/device/fallback/ack",
  "shutdown_seconds": 1800,
  "shutdown_session_id": "",
  "shutdown_deadline_epoch": 0.0,
  "recent_commands": {}
}
JSON
fi

"$bin/orvo-portal-sim" --port "$port" --device "$device_id:$device_token" > "$data/portal-sim.log" 2>&1 &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null || true' EXIT
echo "Portal simulator: http://127.0.0.1:$port/  (log: $data/portal-sim.log)"

export XDG_DATA_HOME=$data
export ORVO_SHUTDOWN_PROGRAM=$bin/orvo-shutdown
export ORVO_SHUTDOWN_SIMULATION_STATE=$data/simulated-shutdown.json
echo "Simulated shutdown state: $ORVO_SHUTDOWN_SIMULATION_STATE"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running the application under a virtual X server (xvfb-run)."
  xvfb-run -a "$bin/orvo-attendance"
else
  "$bin/orvo-attendance"
fi
