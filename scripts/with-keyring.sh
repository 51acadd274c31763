#!/usr/bin/env bash
# Runs a command against a Secret Service of its own: gnome-keyring-daemon, unlocked, in a private D-Bus
# session, keeping its keyring in a temporary home that is removed afterwards. The key-store tests run
# under it, so they never see or change the keyring of the user who runs them.
#
#   scripts/with-keyring.sh <command> [args...]
#
# The command finds TOLVAR_TEST_KEYRING set to the temporary home.
set -euo pipefail

home=$(mktemp -d "${TMPDIR:-/tmp}/tolvar-keyring.XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/run" "$home/.local/share" "$home/.config" "$home/.cache"
chmod 700 "$home/run"
export HOME=$home XDG_RUNTIME_DIR=$home/run XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config \
  XDG_CACHE_HOME=$home/.cache TOLVAR_TEST_KEYRING=$home

# GLib is not built with ThreadSanitizer: in a TSan build its inner workings would read as races. And
# GIO leaks a little per object that libsecret makes through it; the suppression can only recognise
# that leak by its whole allocation stack, which GLib's code (built without frame pointers) yields to
# the slow unwinder alone.
scripts=$(cd "$(dirname "$0")" && pwd)
TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$scripts/tsan-glib.supp"
LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$scripts/lsan-glib.supp"
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0"
export TSAN_OPTIONS LSAN_OPTIONS ASAN_OPTIONS

# With --unlock the daemon creates the login keyring, protected by the password read from its standard
# input, and makes it the default collection. The daemon ends with the session's bus.
# shellcheck disable=SC2016
dbus-run-session -- sh -c '
  if ! printf %s tolvar-test-keyring | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null; then
    echo "with-keyring: gnome-keyring-daemon did not start" >&2
    exit 1
  fi
  exec "$@"' with-keyring "$@"
