#!/usr/bin/env bash
# Runs a command inside a private D-Bus session and a private X server (Xvfb), as the tests expect.
# Xvfb runs with -noreset so that tools connecting one after another see one unchanged display.
# The session's runtime folder is private too: the accessibility bus puts its socket there (else in
# ~/.cache, shared), and two test environments on one machine must not take each other's away.
set -euo pipefail
runtime=$(mktemp -d "${TMPDIR:-/tmp}/tolvar-test-runtime.XXXXXX")
trap 'rm -rf "$runtime"' EXIT
XDG_RUNTIME_DIR=$runtime dbus-run-session -- xvfb-run -a -s "-noreset -screen 0 1920x1080x24" "$@"
