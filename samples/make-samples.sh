#!/usr/bin/env bash
# Regenerates the bundled sample capture and its expected log text from the
# bus stimulus. The output depends only on the seed, so this reproduces the
# committed files byte for byte (a test checks that).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MORVEK_BUILD_DIR:-build}
cmake --build "$build" --target morvek-traffic >/dev/null
# 0.9 s of an EEPROM and a temperature sensor at 100 kHz, SDA on FD0, SCL on FD1.
"$build/bin/morvek-traffic" --seconds 0.9 --speed 100000 --seed 2026 \
    --text samples/eeprom-session.txt samples/eeprom-session.raw
