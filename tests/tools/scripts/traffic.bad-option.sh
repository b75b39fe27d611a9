#!/bin/sh
# traffic.bad-option.TAG: morvek-cli as $1 (morvek-traffic beside it), the
# option the message must name as $2, the bad arguments after it.
traffic=$(dirname "$1")/morvek-traffic option=$2
shift 2
"$traffic" "$@" out.raw 2>err.txt; rc=$?
cat err.txt
[ $rc -eq 2 ] && grep -q "morvek-traffic: .*$option" err.txt && [ ! -s out.raw ]
