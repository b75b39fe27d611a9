#!/usr/bin/env bash
# Configures and builds Morvek in ./build (or $MORVEK_BUILD_DIR), with
# $MORVEK_JOBS compile jobs (default: one per CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MORVEK_BUILD_DIR:-build}
werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake -S . -B "$build" -G Ninja -DMORVEK_WERROR=$werror >/dev/null
cmake --build "$build" -j"${MORVEK_JOBS:-$(nproc)}"
