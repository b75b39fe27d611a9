#!/usr/bin/env bash
# Builds the decoder fuzzer with clang (fuzz/CMakeLists.txt: libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs it for a bounded time.
#   fuzz/run.sh [seconds, default 60] [extra libFuzzer options...]
# The corpus grows in fuzz/corpus/, starting from the committed seeds; a crash
# or difference leaves its input in fuzz/crashes/ and makes the script fail.
# Commit that file with the mend: every build replays fuzz/crashes/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/.."
seconds="${1:-60}"
shift || true
out="${MORVEK_FUZZ_BUILD_DIR:-$root/build-fuzz}"
cxx="$(command -v clang++-14 || command -v clang++)"
cc="$(command -v clang-14 || command -v clang)"
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$out" --target fuzz_decoder -j"${MORVEK_JOBS:-$(nproc)}"
mkdir -p "$here/corpus"
cp -n "$here"/seeds/* "$here/corpus/"
cd "$here"
"$out/bin/fuzz_decoder" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$here/crashes/" "$@" "$here/corpus"
