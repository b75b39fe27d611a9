#!/bin/sh
# traffic.reader-goes-away: run by ctest as tools.traffic.reader-goes-away, with morvek-cli as $1, in a folder of its own.
traffic=$(dirname "$1")/morvek-traffic
{ "$traffic" --seconds 5 - 2>err.txt; echo $? >rc.txt; } | head -c 10 >/dev/null
rc=$(cat rc.txt)
cat err.txt
[ "$rc" -eq 0 ] && [ ! -s err.txt ]
