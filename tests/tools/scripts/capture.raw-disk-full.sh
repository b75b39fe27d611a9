#!/bin/sh
# capture.raw-disk-full: run by ctest as tools.capture.raw-disk-full, with morvek-cli as $1, in a folder of its own.
[ -w /dev/full ] || exit 77
"$1" capture --simulate --seconds 5 --raw /dev/full >out.txt 2>err.txt; rc=$?
cat err.txt
[ $rc -eq 1 ] || { echo "exit code $rc"; exit 1; }
grep -q "cannot write the raw samples to '/dev/full': No space left on device; stopping" err.txt ||
    exit 1
blocks=$(sed -n 's/.*stopped after \([0-9]*\) blocks.*/\1/p' err.txt)
[ -n "$blocks" ] && [ "$blocks" -le 2 ] || { echo "ran on for '$blocks' blocks"; exit 1; }
[ "$(grep -c 'cannot write the raw samples' err.txt)" -eq 1 ] || { echo "not said once"; exit 1; }
