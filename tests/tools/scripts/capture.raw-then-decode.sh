#!/bin/sh
# capture.raw-then-decode: run by ctest as tools.capture.raw-then-decode, with morvek-cli as $1 and the block size in bytes as $2, in a folder of its own.
block=${2:?the block size is missing}
rm -f kept.raw
"$1" capture --simulate --seconds 0.5 --raw kept.raw >live.txt 2>live.err || { cat live.err; exit 1; }
[ -s live.txt ] || { echo "no text"; exit 1; }
size=$(wc -c <kept.raw)
[ $((size % block)) -eq 0 ] && [ "$size" -gt 0 ] || { echo "raw file of $size bytes"; exit 1; }
"$1" decode kept.raw >decoded.txt || exit 1
cmp live.txt decoded.txt
