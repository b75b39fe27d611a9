#!/bin/sh
# capture.raw-unwritable: run by ctest as tools.capture.raw-unwritable, with morvek-cli as $1, in a folder of its own.
"$1" capture --simulate --seconds 1 --raw /nonexistent/dir/x.raw 2>err.txt; rc=$?
[ $rc -eq 1 ] && grep -q "cannot create '/nonexistent/dir/x.raw'" err.txt
