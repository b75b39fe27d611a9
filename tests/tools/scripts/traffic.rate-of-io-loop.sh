#!/bin/sh
# traffic.rate-of-io-loop: run by ctest as tools.traffic.rate-of-io-loop, with morvek-cli as $1, in a folder of its own.
traffic=$(dirname "$1")/morvek-traffic
"$traffic" --seconds 0.05 --text a.txt a.raw || exit 1
"$traffic" --seconds 0.05 --rate 923077 --bus 100k --text b.txt b.raw || exit 1
cmp a.raw b.raw && cmp a.txt b.txt
