#!/usr/bin/env bash
# Runs a command on an X server of its own (Xvfb, 1920x1080, no reset between clients). The desktop
# tests press keys, toggle Caps Lock and Num Lock, grab keys and drag windows: on the display that other
# tests share they would disturb those tests and be disturbed by them. The D-Bus session is inherited.
set -euo pipefail

number_file=$(mktemp)
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1920x1080x24 3>"$number_file" 2>/dev/null &
server=$!
cleanup() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -f "$number_file"
}
trap cleanup EXIT

# Xvfb writes its display number once it accepts clients; give up when it ends first.
until [ -s "$number_file" ]; do
  if ! kill -0 "$server" 2>/dev/null; then
    echo "Xvfb did not start" >&2
    exit 1
  fi
  sleep 0.05
done
DISPLAY=":$(head -n1 "$number_file")" "$@"
