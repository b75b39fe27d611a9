#!/bin/sh
# regs.truth.CASE: morvek-cli as $1, then morvek-traffic's options for the
# case. Register-file traffic keeps the truth of every register it touched;
# regs, given the two devices' files, must find exactly that: the same
# registers, values, writes and reads. Without the files it guesses each
# device's pointer width from the traffic.
cli=$1
shift
samples=$(dirname "$0")/../../../samples
traffic=$(dirname "$cli")/morvek-traffic
"$traffic" --registers --seconds 0.4 --truth truth.csv "$@" out.raw || exit 1
[ $(wc -l <truth.csv) -gt 200 ] || { echo 'too few registers touched'; cat truth.csv; exit 1; }
grep -q '^0x50,' truth.csv && grep -q '^0x68,' truth.csv || { echo 'a device is missing'; exit 1; }
"$cli" regs --format csv --map "$samples/24c256.device" --map "$samples/imu-6axis.device" \
    out.raw >regs.csv || exit 1
head -1 regs.csv | grep -q '^address,register,value,writes,reads,last_write_s,last_read_s,' ||
    { head -1 regs.csv; exit 1; }
cut -d, -f1-5 regs.csv >found.csv
cmp truth.csv found.csv || { diff truth.csv found.csv | head -20; exit 1; }
# Each device file's names are used.
grep -q '^0x68,0x75,0x68,0,[1-9][0-9]*,,0\.[0-9]*,1,WHO_AM_I,WHO_AM_I=52$' regs.csv ||
    { grep '^0x68,0x75' regs.csv; exit 1; }
# The widths, as guessed without the files.
"$cli" regs out.raw >table.txt || exit 1
grep -A1 '^0x50 ' table.txt | grep -q '^  pointer: 16 bits, guessed from [1-9]' || { cat table.txt | head; exit 1; }
grep -A1 '^0x68 ' table.txt | grep -q '^  pointer: 8 bits, guessed from [1-9]' || { cat table.txt | head; exit 1; }
# One device, as JSON that a JSON reader takes.
"$cli" regs --address 0x68 --format json --history out.raw >one.json || exit 1
grep -q '"address": "0x50"' one.json && { echo 'more than the device asked for'; exit 1; }
grep -q '"address": "0x68"' one.json || exit 1
if command -v python3 >/dev/null; then
    python3 -c 'import json, sys; d = json.load(open("one.json")); assert len(d["devices"]) == 1' ||
        exit 1
fi
exit 0
