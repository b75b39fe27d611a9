#!/bin/sh
# capture.no-probe: run by ctest as tools.capture.no-probe, with morvek-cli as $1, in a folder of its own.
if [ -d /dev/bus/usb ] && ! command -v lsusb >/dev/null; then exit 77; fi
if [ -d /dev/bus/usb ] && lsusb 2>/dev/null | grep -qi '04b4:8613\|0925:3881'; then exit 77; fi
"$1" capture --seconds 1 2>err.txt; rc=$?
cat err.txt
[ $rc -eq 1 ] && grep -q 'no probe is attached' err.txt
