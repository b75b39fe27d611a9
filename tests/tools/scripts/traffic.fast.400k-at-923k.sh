#!/bin/sh
# traffic.fast.400k-at-923k: run by ctest as tools.traffic.fast.400k-at-923k, with morvek-cli as $1, in a folder of its own.
traffic=$(dirname "$1")/morvek-traffic
"$traffic" --bus 400k --saturated --seconds 0.005 --text sent.txt out.raw || exit 1
"$1" decode out.raw >decoded.txt || exit 1
[ -s sent.txt ] && ! cmp -s sent.txt decoded.txt
