#!/bin/sh
# output-is-input: morvek-cli as $1, the golden folder as $2.
cp "$2/worked-example.raw" cap.raw || exit 1
size=$(wc -c <cap.raw)
ln -sf cap.raw other-name.raw
check() {
    rc=$1; what=$2
    cat err.txt
    [ "$rc" -eq 1 ] || { echo "$what: exit $rc"; exit 1; }
    grep -q "refusing to write .*: it is the input" err.txt || { echo "$what: no message"; exit 1; }
    [ "$(wc -c <cap.raw)" -eq "$size" ] || { echo "$what: the input changed"; exit 1; }
}
"$1" convert cap.raw --to vcd -o cap.raw 2>err.txt; check $? "convert -o"
"$1" convert other-name.raw --to vcd -o cap.raw 2>err.txt; check $? "convert -o by a link"
"$1" convert cap.raw --to vcd >>cap.raw 2>err.txt; check $? "convert >>"
"$1" decode cap.raw >>cap.raw 2>err.txt; check $? "decode >>"
"$1" decode --format csv other-name.raw >>cap.raw 2>err.txt; check $? "decode --format csv >>"
"$1" stats cap.raw >>cap.raw 2>err.txt; check $? "stats >>"
# The samples of a capture do not go into the file its log text goes to.
"$1" capture --simulate --seconds 0.2 --raw text.out >text.out 2>err.txt; rc=$?
cat err.txt
[ $rc -eq 1 ] && grep -q "cannot create 'text.out': it is standard output" err.txt || exit 1
# Nor does morvek-traffic's text go into its samples.
traffic=$(dirname "$1")/morvek-traffic
"$traffic" --seconds 0.01 --text same.raw same.raw 2>err.txt; rc=$?
cat err.txt
[ $rc -eq 1 ] && grep -q "cannot create 'same.raw': a recording is writing it" err.txt
