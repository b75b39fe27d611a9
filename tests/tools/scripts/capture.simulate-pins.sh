#!/bin/sh
# capture.simulate-pins: run by ctest as tools.capture.simulate-pins, with morvek-cli as $1, in a folder of its own.
"$1" capture --simulate --seconds 0.4 --sda 5 --scl 2 >pins.out 2>pins.err || { cat pins.err; exit 1; }
grep -q 'SDA FD5, SCL FD2' pins.err && [ "$(grep -c ';$' pins.out)" -ge 10 ]
