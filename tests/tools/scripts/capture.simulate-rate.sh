#!/bin/sh
# capture.simulate-rate: run by ctest as tools.capture.simulate-rate, with morvek-cli as $1, in a folder of its own.
"$1" capture --simulate --seconds 0.4 --rate 4M >rate.out 2>rate.err || { cat rate.err; exit 1; }
grep -q 'firmware downloaded' rate.err && [ "$(grep -c ';$' rate.out)" -ge 10 ]
