#!/bin/sh
# capture.reader-goes-away: run by ctest as tools.capture.reader-goes-away, with morvek-cli as $1 and the block size in bytes as $2, in a folder of its own.
block=${2:?the block size is missing}
rm -f kept.raw
{ "$1" capture --simulate --seconds 5 --raw kept.raw 2>err.txt; echo $? >rc.txt; } | head -c 10 >/dev/null
rc=$(cat rc.txt)
cat err.txt
[ "$rc" -eq 0 ] || { echo "exit code $rc"; exit 1; }
! grep -q 'cannot write\|Broken pipe' err.txt || exit 1
grep -q 'stopped after [0-9]* blocks' err.txt || exit 1
blocks=$(sed -n 's/.*stopped after \([0-9]*\) blocks.*/\1/p' err.txt)
[ "$blocks" -lt 40 ] || { echo "ran on for $blocks blocks"; exit 1; }
size=$(wc -c <kept.raw)
[ "$size" -gt 0 ] && [ $((size % block)) -eq 0 ] || { echo "raw file of $size bytes"; exit 1; }
