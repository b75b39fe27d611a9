#!/bin/sh
# list.bad-option: run by ctest as tools.list.bad-option, with morvek-cli as $1, in a folder of its own.
"$1" list --bogus 2>err.txt; rc=$?
[ $rc -eq 2 ] && grep -q "unknown option '--bogus'" err.txt
