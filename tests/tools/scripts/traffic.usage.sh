#!/bin/sh
# traffic.usage.TAG: morvek-cli as $1 (morvek-traffic beside it), the
# arguments after it.
traffic=$(dirname "$1")/morvek-traffic
shift
"$traffic" "$@" 2>err.txt; rc=$?
cat err.txt
[ $rc -eq 2 ] && grep -q '^morvek-traffic: ' err.txt && grep -q 'morvek-traffic --help' err.txt
