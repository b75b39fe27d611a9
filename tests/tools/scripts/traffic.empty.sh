#!/bin/sh
# traffic.empty-OPTION: morvek-cli as $1 (morvek-traffic beside it), the
# option as $2, what its message says it expects as $3.
traffic=$(dirname "$1")/morvek-traffic option=$2 expected=$3
"$traffic" --$option= out.raw 2>err.txt; rc=$?
cat err.txt
[ $rc -eq 2 ] && grep -q "invalid value '' for --$option (expected $expected" err.txt
