#!/usr/bin/env bash
# Fails, naming the files, when a C++ source differs from what clang-format makes of it (.clang-format at
# the root). `scripts/check-format.sh --fix` rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -d '' files < <(find . \( -path ./build -o -name node_modules -o -name .git \) -prune -o \
  \( -name '*.cpp' -o -name '*.h' \) -type f -print0)
if [[ "${1:-}" == "--fix" ]]; then
  clang-format-14 -i "${files[@]}"
else
  clang-format-14 --dry-run --Werror "${files[@]}"
fi
