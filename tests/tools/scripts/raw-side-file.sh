#!/bin/sh
# raw-side-file: run by ctest as tools.raw-side-file, with morvek-cli as $1, in a folder of its own.
traffic=$(dirname "$1")/morvek-traffic
rm -f *.json
"$traffic" --bus 1M --rate 24M --sda 3 --scl 6 --saturated --seconds 0.002 --seed 7 --text sent.txt out.raw || exit 1
cat out.raw.json
grep -q '"rate": 24000000, "sda": 3, "scl": 6' out.raw.json || exit 1
"$1" decode out.raw >decoded.txt 2>err.txt || exit 1
[ ! -s err.txt ] || { cat err.txt; exit 1; }
cmp sent.txt decoded.txt || exit 1
"$1" stats out.raw >stats.txt || exit 1
grep -q '^samples: .* at 24000000 samples/s' stats.txt || { cat stats.txt; exit 1; }
"$1" convert out.raw --to vcd >out.vcd || exit 1
grep -q 'timescale' out.vcd || exit 1
"$1" convert out.raw --to vcd --rate 24M >given.vcd || exit 1
cmp out.vcd given.vcd || exit 1
"$1" decode --rate 4M out.raw >/dev/null 2>err.txt || exit 1
grep -q "warning: --rate 4M contradicts the rate 24000000 S/s that 'out.raw.json' records" err.txt || { cat err.txt; exit 1; }
# The pins given win over the side file's.
"$1" decode --sda 0 --scl 1 out.raw >wrong-pins.txt || exit 1
! cmp -s sent.txt wrong-pins.txt || exit 1
# A side file that is not one is said, and left out.
echo 'not json' >out.raw.json
"$1" decode out.raw >/dev/null 2>err.txt || exit 1
grep -q "warning: 'out.raw.json' does not describe a raw file" err.txt || { cat err.txt; exit 1; }
# A capture keeps its rate and the time of day of its first sample.
"$1" capture --simulate --rate 8M --seconds 0.3 --raw kept.raw >live.txt 2>err.txt || { cat err.txt; exit 1; }
cat kept.raw.json
grep -q '"rate": 8000000, "sda": 0, "scl": 1, "start": "20[0-9-]*T[0-9:.]*Z", "version": "' kept.raw.json || exit 1
"$1" decode kept.raw >decoded.txt || exit 1
cmp live.txt decoded.txt
