#!/usr/bin/env bash
# Runs a command inside a private D-Bus session and a private X server (Xvfb), as the tests expect.
# Xvfb runs with -noreset so that tools connecting one after another see one unchanged display.
set -euo pipefail
exec dbus-run-session -- xvfb-run -a -s "-noreset -screen 0 1920x1080x24" "$@"
