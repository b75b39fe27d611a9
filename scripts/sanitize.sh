#!/usr/bin/env bash
# Builds Morvek with AddressSanitizer and UndefinedBehaviorSanitizer in
# ./build-asan (or $MORVEK_ASAN_DIR) and runs the whole test suite there.
# Any report ends the test that raised it with a failure. Not part of CI: the
# instrumented suite takes several times as long as the plain one.
#
#   scripts/sanitize.sh              build and run every test
#   scripts/sanitize.sh -R usb.      pass further arguments to ctest
#   MORVEK_JOBS=4 scripts/sanitize.sh  fewer compile jobs (and tests at once)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MORVEK_ASAN_DIR:-build-asan}
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build" -j"${MORVEK_JOBS:-$(nproc)}"

export QT_QPA_PLATFORM=offscreen
# Leaks are checked too.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j"${MORVEK_JOBS:-$(nproc)}" --timeout 1800 "$@"
