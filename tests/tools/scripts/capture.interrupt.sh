#!/bin/sh
# capture.interrupt: run by ctest as tools.capture.interrupt, with morvek-cli as $1, in a folder of its own.
"$1" capture --simulate >interrupt.out 2>interrupt.err &
pid=$!
sleep 1.5
kill -INT $pid
wait $pid
rc=$?
cat interrupt.err
[ $rc -eq 0 ] && grep -q 'stopping' interrupt.err && grep -q 'stopped after' interrupt.err &&
    grep -q ';$' interrupt.out
