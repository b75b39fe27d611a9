#!/bin/sh
# capture.simulate-bus-BUS-RATE: morvek-cli as $1, the capture rate as $2, the
# emulated bus as $3.
rate=$2 bus=$3
"$1" capture --simulate --rate "$rate" --bus "$bus" --seconds 0.4 --raw kept.raw >live.txt 2>err.txt ||
    { cat err.txt; exit 1; }
grep -q 'stopped after [0-9]* blocks' err.txt || { cat err.txt; exit 1; }
grep -qx 'morvek-cli capture: 0 samples lost' err.txt || { cat err.txt; exit 1; }
! grep -q 'lost' live.txt || { grep 'lost' live.txt; exit 1; }
[ "$(grep -c ';$' live.txt)" -ge 100 ] || { echo "only $(grep -c ';$' live.txt) lines"; exit 1; }
bad=$(grep -v -E '^([0-9A-F]{2} |, )*;$' live.txt | head -n 1)
[ -z "$bad" ] || [ "$bad" = "$(tail -n 1 live.txt)" ] || { echo "malformed line: $bad"; exit 1; }
"$1" decode --rate "$rate" kept.raw >decoded.txt || exit 1
cmp live.txt decoded.txt
