#!/usr/bin/env bash
# Builds the event-stream decoder's fuzz target with clang's libFuzzer (g++ has none) and runs it for a
# bounded time, seeded with the decoder's test bodies. Exits non-zero on a crash or a failed check; the
# input that caused it is left in the build folder.
#
#   scripts/fuzz-sse.sh [seconds]      default 60; the build goes to $TOLVAR_BUILD_DIR/fuzz or build/fuzz
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
out="${TOLVAR_BUILD_DIR:-build}/fuzz"
cxx=clang++-16
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz-sse: $cxx not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
mkdir -p "$out/sse-corpus"

# libstdc++ 12 offers <expected> only when __cpp_concepts reports C++20's final concepts, which clang
# does not claim before version 19 although clang 16 implements what <expected> needs (conditionally
# trivial special members); clang 14 does not, hence clang 16.
"$cxx" -std=c++2b -O1 -g -Wall -Wextra -Wno-macro-redefined -D__cpp_concepts=202002L \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. \
  providers/fuzz/sse_decoder_fuzz.cpp providers/sse_decoder.cpp base/text/utf8.cpp \
  -lfmt -o "$out/sse_decoder_fuzz"

# Seeds: each test body behind a header choosing the real caps, and behind one choosing small caps.
seeds="$out/sse-seeds"
rm -rf "$seeds"
mkdir -p "$seeds"
for body in providers/testdata/sse/*.txt; do
  name=$(basename "$body" .txt)
  { printf '\001\000\007'; cat "$body"; } >"$seeds/$name-real-caps"
  { printf '\100\040\003'; cat "$body"; } >"$seeds/$name-small-caps"
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$out/sse_decoder_fuzz" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/sse-corpus" "$seeds"
