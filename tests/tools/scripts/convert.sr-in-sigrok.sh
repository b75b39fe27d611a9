#!/bin/sh
# convert.sr-in-sigrok: run by ctest as tools.convert.sr-in-sigrok.*, with morvek-cli as $1 and
# morvek-traffic's options after it, in a folder of its own. The session file that convert --to sr
# writes, opened by sigrok-cli at the rate of the raw file's side file and decoded by its I2C
# decoder on the pins named FD0 and FD1, gives the same transfers as Morvek's log of the raw file.
cli=$1
shift
traffic=$(dirname "$cli")/morvek-traffic
command -v sigrok-cli >/dev/null 2>&1 || { echo "sigrok-cli is not installed (Debian package sigrok-cli)"; exit 77; }
"$traffic" "$@" --text sent.txt bus.raw || exit 1
"$cli" decode bus.raw >log.txt || exit 1
[ -s log.txt ] || { echo "no transfers to compare"; exit 1; }
rm -f bus.sr
"$cli" convert bus.raw --to sr -o bus.sr || exit 1
# The archive as a zip tool sees it: every member's checksum right.
unzip -tq bus.sr || exit 1
# The samples in members of 4 MiB.
chunks=$(( ($(wc -c <bus.raw) + 4194303) / 4194304 ))
[ "$(unzip -Z1 bus.sr | grep -c '^logic-1-')" -eq "$chunks" ] || { unzip -l bus.sr; exit 1; }
rate=$(sed -n 's/.*"rate": \([0-9.]*\),.*/\1/p' bus.raw.json)
expected=$(awk -v r="$rate" 'BEGIN { printf "%.0f", r }')
sigrok-cli -i bus.sr --show >show.txt || exit 1
grep -q "^Samplerate: $expected\$" show.txt || { echo "expected the rate $expected"; cat show.txt; exit 1; }
grep -q "^- FD7: logic" show.txt || { cat show.txt; exit 1; }
sigrok-cli -i bus.sr -P i2c:scl=FD1:sda=FD0 \
    -A i2c=start:repeat-start:stop:address-read:address-write:data-read:data-write >sigrok.txt || exit 1
# sigrok's annotations rebuilt as log text: the address shifted back with its R/W bit.
awk '
function hex(s,   i, v) {
    s = toupper(s); v = 0
    for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1
    return v
}
/: Start/ { if (open) printf ", "; open = 1; next }
/: Stop/ { printf ";\n"; open = 0; next }
/: Address (read|write): / { printf "%02X ", hex($NF) * 2 + ($0 ~ /read/ ? 1 : 0); next }
/: Data (read|write): / { printf "%s ", toupper($NF); next }
' sigrok.txt >rebuilt.txt
cmp log.txt rebuilt.txt || { diff log.txt rebuilt.txt | head; exit 1; }
