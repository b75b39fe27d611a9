#!/bin/sh
# capture.simulate: run by ctest as tools.capture.simulate, with morvek-cli as $1, in a folder of its own.
"$1" capture --simulate --seconds 0.6 >simulate.out 2>simulate.err || { cat simulate.err; exit 1; }
cat simulate.err
grep -q 'firmware downloaded' simulate.err || exit 1
grep -q 'stopped after [0-9]* blocks' simulate.err || exit 1
# Whole lines of hexadecimal bytes, commas at repeated starts, ';' at stops.
lines=$(grep -c ';$' simulate.out)
[ "$lines" -ge 20 ] || { echo "only $lines lines"; exit 1; }
bad=$(grep -v -E '^([0-9A-F]{2} |, )*;$' simulate.out | head -n 1)
last=$(tail -n 1 simulate.out)
[ -z "$bad" ] || [ "$bad" = "$last" ] || { echo "malformed line: $bad"; exit 1; }
