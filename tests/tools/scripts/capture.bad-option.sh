#!/bin/sh
# capture.bad-option.TAG: morvek-cli as $1, the option the message must name
# as $2, the bad arguments after it.
cli=$1 option=$2
shift 2
"$cli" capture --simulate "$@" 2>err.txt; rc=$?
cat err.txt
[ $rc -eq 2 ] && grep -q "morvek-cli capture: .*$option" err.txt && grep -q 'capture --help' err.txt
