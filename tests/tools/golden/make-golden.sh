#!/usr/bin/env bash
# Regenerates the decode command's golden inputs and expected texts from the
# bus stimulus. Output depends only on the sources, so re-running it leaves
# the committed files unchanged.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/../../.."
tool="$(mktemp -d)/make-golden"
g++ -std=c++20 -O2 -I"$root/sim" -I"$root/protocol" "$here/make-golden.cpp" "$root/sim/BusStimulus.cpp" -o "$tool"
cd "$here"
"$tool"
rm -rf "$(dirname "$tool")"
# Fast-mode traffic at 24 MS/s comes from morvek-traffic (built first):
#   MORVEK_TRAFFIC=build/bin/morvek-traffic tests/tools/golden/make-golden.sh
traffic="${MORVEK_TRAFFIC:-$root/build/bin/morvek-traffic}"
for case in "ringing 1" "spikes 2"; do
    set -- $case
    "$traffic" --bus 1M --rate 24M --ringing 0.5 --spikes 0.1 --saturated --seed "$2" \
        --seconds 0.0015 --text "fast-1M-24M-$1.txt" "fast-1M-24M-$1.raw"
done
