#!/bin/sh
# capture.trigger-stop: run by ctest as tools.capture.trigger-stop, with
# morvek-cli as $1, in a folder of its own. --stop ends a capture of up to a
# minute --post after the first hit: the raw file holds that much after it,
# a few blocks more at most, and the snapshot holds all of its span.
cli=$1
rm -rf snaps kept.raw kept.raw.json
"$cli" capture --simulate --seconds 60 --raw kept.raw --trigger "nack=addr" --stop \
    --post 300ms --pre 10ms --snapshots snaps >live.txt 2>live.err || { cat live.err; exit 1; }
fail() { cat live.err; echo "$*"; exit 1; }
grep -q 'stopping: --post after the first hit' live.err || fail "no word of the stop"
hit=$(sed -n 's/.*snapshot .*the hit at sample \([0-9]*\) .*/\1/p' live.err | head -n 1)
[ -n "$hit" ] || fail "no snapshot"
rate=$(sed 's/.*"rate": *\([0-9.e+]*\).*/\1/' kept.raw.json)
post=$(awk -v r="$rate" 'BEGIN { printf "%.0f", 0.3 * r }')
size=$(wc -c <kept.raw)
# Stopped at the block that held the end of --post, or the next.
[ "$size" -ge $((hit + post)) ] || fail "stopped before --post was over ($size samples)"
[ "$size" -le $((hit + post + 3 * 92160)) ] || fail "stopped late ($size samples)"
grep "snapshot '" live.err | grep -qv 'the capture ended within --post' ||
    fail "the snapshot is cut short"
