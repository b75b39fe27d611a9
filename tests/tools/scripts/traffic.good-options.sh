#!/bin/sh
# traffic.good-options: run by ctest as tools.traffic.good-options, with morvek-cli as $1, in a folder of its own.
traffic=$(dirname "$1")/morvek-traffic
"$traffic" --seconds 0.2 --speed 400000 --seed 0x10 --text sent.txt out.raw || exit 1
"$1" decode out.raw >decoded.txt || exit 1
[ -s sent.txt ] && cmp sent.txt decoded.txt
