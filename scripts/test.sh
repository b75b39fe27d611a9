#!/usr/bin/env bash
# Builds if needed, then runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
build=${MORVEK_BUILD_DIR:-build}
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600
