#!/bin/sh
# capture.simulate-bus-400k: run by ctest as tools.capture.simulate-bus-400k, with morvek-cli as $1, in a folder of its own.
"$1" capture --simulate --bus 400k --seconds 0.3 >out.txt 2>err.txt || { cat err.txt; exit 1; }
grep -q 'stopped after [0-9]* blocks' err.txt
