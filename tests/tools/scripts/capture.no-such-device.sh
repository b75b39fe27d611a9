#!/bin/sh
# capture.no-such-device: run by ctest as tools.capture.no-such-device, with morvek-cli as $1, in a folder of its own.
"$1" capture --simulate --device 3 --seconds 1 2>err.txt; rc=$?
[ $rc -eq 1 ] && grep -q 'no probe number 3' err.txt
