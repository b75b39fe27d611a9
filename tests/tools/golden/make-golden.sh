#!/usr/bin/env bash
# Regenerates the decode command's golden inputs and expected texts from the
# bus stimulus. Output depends only on the sources, so re-running it leaves
# the committed files unchanged.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/../../.."
tool="$(mktemp -d)/make-golden"
g++ -std=c++20 -O2 -I"$root/sim" "$here/make-golden.cpp" "$root/sim/BusStimulus.cpp" -o "$tool"
cd "$here"
"$tool"
rm -rf "$(dirname "$tool")"
