#!/bin/sh
# Runs the application (HOST, files in DATA) and the screen-reader script on a
# private session and accessibility bus; run under xvfb-run. The rest of the
# arguments go to overlay_atspi.py. Exits with the script's code.
set -u
HOST=$1 DATA=$2 SCRIPT=$3
shift 3
exec dbus-run-session -- sh -c '
  /usr/libexec/at-spi-bus-launcher --launch-immediately &
  bus=$!
  QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb QT_ACCESSIBILITY=1 ORVO_TEST_DATA_DIR="$1" "$0" &
  app=$!
  shift
  /usr/bin/python3 "$@"
  code=$?
  kill $app $bus 2>/dev/null
  wait $app 2>/dev/null
  exit $code
' "$HOST" "$DATA" "$SCRIPT" "$@"
