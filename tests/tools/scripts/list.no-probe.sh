#!/bin/sh
# list.no-probe: run by ctest as tools.list.no-probe, with morvek-cli as $1, in a folder of its own.
if [ -d /dev/bus/usb ] && ! command -v lsusb >/dev/null; then exit 77; fi
if [ -d /dev/bus/usb ] && lsusb 2>/dev/null | grep -qi '04b4:8613\|0925:3881'; then exit 77; fi
"$1" list >out.txt 2>err.txt || exit 1
[ ! -s out.txt ] || { echo "standard output:"; cat out.txt; exit 1; }
[ "$(cat err.txt)" = "No probe is attached." ] || { echo "unexpected: $(cat err.txt)"; exit 1; }
