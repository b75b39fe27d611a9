#!/bin/sh
# health.capture-400k-at-923k: run by ctest as tools.health.capture-400k-at-923k, with morvek-cli as $1, in a folder of its own.
"$1" capture --simulate --bus 400k --seconds 0.5 >out.txt 2>err.txt || { cat err.txt; exit 1; }
[ "$(grep -c 'warning: ' err.txt)" -eq 1 ] || { cat err.txt; exit 1; }
grep -qx 'morvek-cli capture: warning: the bus is too fast for 923 kS/s: choose 4 MS/s or more' err.txt ||
    { cat err.txt; exit 1; }
