#!/bin/sh
# capture.bad-format: run by ctest as tools.capture.bad-format, with morvek-cli as $1, in a folder of its own.
"$1" capture --simulate --format xml 2>err.txt; rc=$?
[ $rc -eq 2 ] && grep -q "invalid value 'xml' for --format" err.txt
