#!/usr/bin/env bash
# Builds the decoder fuzzer with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for a bounded time.
#   fuzz/run.sh [seconds, default 60] [extra libFuzzer options...]
# The corpus grows in fuzz/corpus/; a crash or difference leaves its input as
# fuzz/crash-* and makes the script fail.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/.."
seconds="${1:-60}"
shift || true
out="${MORVEK_FUZZ_BUILD_DIR:-$root/build-fuzz}"
mkdir -p "$out" "$here/corpus"
cxx="$(command -v clang++-14 || command -v clang++)"
# The command-line reader is Qt's parser: Qt Core comes in through pkg-config
# (Qt wants position-independent code).
"$cxx" -std=c++20 -O1 -g -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/capture" -I"$root/tools" -I"$root/protocol" -DMORVEK_VERSION='"fuzz"' \
    "$here/fuzz_decoder.cpp" "$root/capture/BusDecoder.cpp" "$root/capture/StreamRenderer.cpp" \
    "$root/capture/EventDecoder.cpp" "$root/capture/EventFormats.cpp" "$root/capture/BusStats.cpp" \
    "$root/tools/DecodeCommand.cpp" "$root/tools/EventOutput.cpp" "$root/tools/CommandLine.cpp" \
    $(pkg-config --cflags --libs Qt6Core) -o "$out/fuzz_decoder"
# Seed with the golden inputs (the fuzzer reads the leading bytes as pin
# choices and splits, the rest as samples). The fuzzer sets its own -max_len,
# past two probe blocks; larger seeds would be cut.
for f in "$root"/tests/tools/golden/*.raw; do
    [ -s "$f" ] && [ "$(stat -c %s "$f")" -lt 200000 ] && cp -n "$f" "$here/corpus/" || true
done
cd "$here"
"$out/fuzz_decoder" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$here/" "$@" "$here/corpus"
