#!/bin/sh
# health.capture-sound: run by ctest as tools.health.capture-sound, with morvek-cli as $1, in a folder of its own.
"$1" capture --simulate --bus 400k --rate 4M --seconds 0.5 >out.txt 2>err.txt || { cat err.txt; exit 1; }
! grep -q 'warning' err.txt || { cat err.txt; exit 1; }
