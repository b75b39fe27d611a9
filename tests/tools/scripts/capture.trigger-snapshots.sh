#!/bin/sh
# capture.trigger-snapshots: run by ctest as tools.capture.trigger-snapshots-RATE,
# with morvek-cli as $1, the rate as $2, the emulated bus as $3 and the seconds
# as $4, in a folder of its own. The emulated EEPROM refuses its address while
# it writes (acknowledge polling), so the traffic has address NACKs at places
# the whole capture's raw file shows: every one must be a hit, listed once on
# standard error and as a CSV row right after it, across every block
# boundary; each snapshot must be the very bytes of that raw file from --pre
# before its hit to --post after it, and its texts what decode makes of it.
cli=$1 rate=$2 bus=$3 seconds=$4
rm -rf snaps full.raw full.raw.json
"$cli" capture --simulate --rate "$rate" --bus "$bus" --seconds "$seconds" --raw full.raw \
    --format csv --trigger "nack=addr addr=0x50" --pre 20ms --post 30ms --holdoff 150ms \
    --max-snapshots 5 --snapshots snaps >live.csv 2>live.err || { cat live.err; exit 1; }
fail() { echo "$*"; exit 1; }

# The NACKs of the whole capture, decoded again from its raw file.
"$cli" decode --format csv full.raw >full.csv || exit 1
grep ',address,0x50,W,0xA0,NACK$' full.csv | cut -d, -f1 >nacks.txt
[ "$(wc -l <nacks.txt)" -ge 20 ] || fail "too few NACKs in the traffic"
sed -n 's/.*trigger at \([0-9.]*\) s: nack=addr addr=0x50$/\1/p' live.err >hits.txt
cmp nacks.txt hits.txt || fail "the hits on standard error are not the NACKs"
grep -A1 ',address,0x50,W,0xA0,NACK$' live.csv | grep ',trigger,,,nack=addr addr=0x50,$' |
    cut -d, -f1 >rows.txt
cmp nacks.txt rows.txt || fail "the trigger rows are not right after the NACKs"
[ "$(grep -c ',trigger,' live.csv)" -eq "$(wc -l <nacks.txt)" ] || fail "rows doubled"

# The snapshots: --max-snapshots of them, each exactly its span of full.raw.
[ "$(ls snaps | grep -c '\.raw$')" -eq 5 ] || { ls snaps; fail "not 5 snapshots"; }
rate=$(sed 's/.*"rate": *\([0-9.e+]*\).*/\1/' full.raw.json)
pre=$(awk -v r="$rate" 'BEGIN { printf "%.0f", 0.020 * r }')
post=$(awk -v r="$rate" 'BEGIN { printf "%.0f", 0.030 * r }')
grep "snapshot '" live.err >written.txt
[ "$(wc -l <written.txt)" -eq 5 ] || fail "not 5 snapshots said"
while read -r line; do
    raw=$(echo "$line" | sed "s/.*snapshot '\([^']*\)'.*/\1/")
    set -- $(echo "$line" | sed 's/.*samples \([0-9]*\) to \([0-9]*\), the hit at sample \([0-9]*\) (\([0-9.]*\) s).*/\1 \2 \3 \4/')
    from=$1 to=$2 hit=$3 time=$4
    grep -qx "$time" nacks.txt || fail "$raw: its hit at $time s is no NACK"
    # The first NACK comes before --pre of samples exists: from the first.
    want=$((hit - pre))
    [ "$want" -ge 0 ] || { want=0; echo "$line" | grep -q 'less than --pre before'; } ||
        fail "$raw: not said to begin late"
    [ "$from" -eq "$want" ] && [ "$to" -eq $((hit + post)) ] ||
        fail "$raw: samples $from to $to for the hit at $hit"
    [ "$(wc -c <"$raw")" -eq $((to - from)) ] || fail "$raw: wrong length"
    tail -c +$((from + 1)) full.raw | head -c $((to - from)) | cmp -s - "$raw" ||
        fail "$raw: not the raw file's samples $from to $to"
    stem=${raw%.raw}
    "$cli" decode "$raw" | cmp -s - "$stem.txt" || fail "$stem.txt: not the decode of $raw"
    "$cli" decode --format annotated "$raw" | cmp -s - "$stem.annotated.txt" ||
        fail "$stem.annotated.txt: not the annotated decode of $raw"
    grep -q '"rate": *'"$rate" "$raw.json" || fail "$raw.json: not the capture's rate"
done <written.txt
grep -q 'snapshots: 5 taken (--max-snapshots); later hits are listed only' live.err ||
    fail "no word of the limit"

# decode and stats of the whole raw file find the same hits, and decode
# takes the same snapshots, byte for byte.
rm -rf again
"$cli" decode --trigger "nack=addr addr=0x50" --pre 20ms --post 30ms --holdoff 150ms \
    --max-snapshots 5 --snapshots again full.raw >/dev/null 2>decode.err || { cat decode.err; exit 1; }
sed -n 's/.*trigger at \([0-9.]*\) s: nack=addr addr=0x50$/\1/p' decode.err | cmp -s - hits.txt ||
    fail "decode --trigger found other hits"
grep -q "^morvek-cli decode: $(wc -l <hits.txt) trigger hits$" decode.err || fail "decode's count"
ls snaps | grep '\.raw$' >live.list
ls again | grep '\.raw$' >again.list
[ "$(wc -l <again.list)" -eq 5 ] || fail "decode took $(wc -l <again.list) snapshots"
paste -d' ' live.list again.list | while read -r a b; do
    cmp -s "snaps/$a" "again/$b" || fail "decode's snapshot $b is not the capture's $a"
done || exit 1
"$cli" stats --trigger "nack=addr addr=0x50" full.raw >/dev/null 2>stats.err || exit 1
sed -n 's/.*trigger at \([0-9.]*\) s: nack=addr addr=0x50$/\1/p' stats.err | cmp -s - hits.txt ||
    fail "stats --trigger found other hits"

# decode puts the same hits among its events as capture: the CSV rows
# right after the NACKs, and in the annotated text a line after each
# refused address's line.
"$cli" decode --format csv --trigger "nack=addr addr=0x50" full.raw >decode.csv 2>/dev/null || exit 1
grep -A1 ',address,0x50,W,0xA0,NACK$' decode.csv | grep ',trigger,,,nack=addr addr=0x50,$' |
    cut -d, -f1 | cmp -s - nacks.txt || fail "decode's trigger rows are not right after the NACKs"
"$cli" decode --format annotated --trigger "nack=addr addr=0x50" full.raw >decode.annotated \
    2>/dev/null || exit 1
grep -A1 ' S 50 W NACK P ' decode.annotated | grep ' trigger: nack=addr addr=0x50$' |
    cut -d' ' -f1 | cmp -s - nacks.txt || fail "decode's trigger lines are not after the NACKs"
[ "$(grep -c ' trigger: ' decode.annotated)" -eq "$(wc -l <nacks.txt)" ] || fail "lines doubled"
