#!/usr/bin/env bash
# Installs what is needed, builds the program and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVAR_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

# With a display the program opens its windows; without one it runs headless, serving its window on
# 127.0.0.1 and printing the window's address (open it in a browser on this machine). --headless, passed
# through, keeps it headless even with a display.
exec build/release/app/main/tolvar-agent "$@"
