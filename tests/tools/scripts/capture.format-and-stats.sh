#!/bin/sh
# capture.format-and-stats: run by ctest as tools.capture.format-and-stats, with morvek-cli as $1, in a folder of its own.
rm -f kept.raw
"$1" capture --simulate --seconds 0.5 --format csv --stats --raw kept.raw >live.csv 2>live.err || { cat live.err; exit 1; }
head -n 1 live.csv | grep -qx 'time,kind,address,rw,data,ack' || { head -n 3 live.csv; exit 1; }
[ "$(grep -c ',address,0x50,' live.csv)" -ge 10 ] || { echo "too few address rows"; exit 1; }
"$1" decode --format csv kept.raw >decoded.csv || exit 1
cmp live.csv decoded.csv || exit 1
"$1" stats kept.raw >stats.txt || exit 1
sed -n '/^samples: /,$p' live.err >live-stats.txt
cmp stats.txt live-stats.txt || { cat live.err; exit 1; }
grep -qx 'samples lost: 0' stats.txt && grep -q '^bus busy: ' stats.txt

# With --smbus, the PEC verdicts of the capture are those decode and stats
# find in its raw samples (the emulated devices send no PEC: nearly every
# long transfer fails it, a single address is too short for one).
rm -f kept.raw
"$1" capture --simulate --seconds 0.5 --format annotated --stats --smbus --raw kept.raw \
    >live.txt 2>live.err || { cat live.err; exit 1; }
grep -q ' P  PEC bad  \[' live.txt || { head -n 5 live.txt; exit 1; }
"$1" decode --smbus --format annotated kept.raw | cmp -s - live.txt || exit 1
"$1" stats --smbus kept.raw >stats.txt || exit 1
sed -n '/^samples: /,$p' live.err >live-stats.txt
cmp stats.txt live-stats.txt || { cat live.err; exit 1; }
grep -q '^SMBus PEC: [0-9]* ok, [1-9][0-9]* bad, [1-9][0-9]* too short to hold one, ' stats.txt ||
    { cat stats.txt; exit 1; }
