#!/usr/bin/env bash
# Installs what is needed, builds the program and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVAR_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

if [ -x build/release/app/tolvar-agent ]; then
  exec build/release/app/tolvar-agent "$@"
fi
echo "Tolvar Agent's libraries are built; the application itself does not exist yet, so there is nothing to start."
