#!/bin/sh
# capture.bad-bus: run by ctest as tools.capture.bad-bus, with morvek-cli as $1, in a folder of its own.
"$1" capture --simulate --bus 3M 2>err.txt; rc=$?
[ $rc -eq 2 ] && grep -q "invalid value '3M' for --bus (expected 100k, 400k or 1M)" err.txt
