#!/bin/sh
# decode.reader-goes-away: run by ctest as tools.decode.reader-goes-away, with morvek-cli as $1, in a folder of its own.
"$1" capture --simulate --seconds 1.5 --raw kept.raw >/dev/null 2>/dev/null || exit 1
for i in 1 2 3 4 5 6 7 8; do cat kept.raw; done >long.raw
{ "$1" decode long.raw 2>err.txt; echo $? >rc.txt; } | head -c 10 >/dev/null
rc=$(cat rc.txt)
cat err.txt
[ "$rc" -eq 0 ] && [ ! -s err.txt ]
