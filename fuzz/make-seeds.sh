#!/usr/bin/env bash
# Writes the fuzzer's committed seeds (fuzz/seeds/) from generated traffic:
#   fuzz/make-seeds.sh path/to/morvek-traffic
# Each seed is a short capture followed by the choices the fuzzer reads from
# the end of its input (FuzzedDataProvider takes numbers from the back): the
# SDA and SCL bits, whether the pins move between blocks, the spike filter,
# the block lengths. Without that tail the capture's last samples would pick
# pins that carry no traffic. Seeds stay a few KB each.
set -euo pipefail
traffic=$1
seeds="$(cd "$(dirname "$0")" && pwd)/seeds"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$seeds"

# seed NAME FRONT TAIL: FRONT (the argument strings, read from the front) +
# $work/NAME.raw + TAIL, both as printf formats; TAIL is written in file
# order, so its last byte is the first choice read.
seed() {
    { printf -- "$2"; cat "$work/$1.raw"; printf -- "$3"; } >"$seeds/$1"
}
# The tail, read from its last byte back: SDA 0, SCL 1, pins fixed, filter
# off, three block lengths (each two bytes, the high one read first: 300, 7,
# 64), no argument strings.
plain='\x00\x40\x00\x07\x00\x2c\x01\x03\x00\x00\x01\x00'

# An idle bus: both lines high, nothing to decode, in blocks of 300, 7 and 64.
head -c 4096 /dev/zero | tr '\0' '\377' >"$work/idle.raw"
seed idle '' "$plain"
# One transfer after another at 100 kHz.
"$traffic" --saturated --seconds 0.008 --seed 3 "$work/busy.raw"
seed busy '' "$plain"
# Transfers with idle time between them, cut inside transfers, and two
# argument strings (each ended by a backslash and one more byte) for the
# reader of options.
"$traffic" --seconds 0.012 --seed 5 "$work/gaps.raw"
seed gaps '--sda\\ 5\\ ' '\x02\x40\x00\x07\x00\x2c\x01\x03\x00\x00\x01\x00'
# 1 MHz traffic with ringing edges and spikes at 24 MS/s: filter choice 1
# (the rate's default width) and the divisor byte 0 (48/2 MHz).
"$traffic" --bus 1M --rate 24M --ringing 0.5 --spikes 0.1 --saturated --seconds 0.0004 \
    --seed 7 "$work/glitches.raw"
seed glitches '' '\x00\x40\x00\x07\x00\x2c\x01\x03\x00\x01\x00\x01\x00'
# The same with a filter width of its own: choice 2, then 50 ns (0x0032).
cp "$work/glitches.raw" "$work/glitches-50ns.raw"
seed glitches-50ns '' '\x00\x40\x00\x07\x00\x2c\x01\x03\x32\x00\x00\x02\x00\x01\x00'
ls -l "$seeds"
