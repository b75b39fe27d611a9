#!/bin/sh
# outputs-refuse-planted-links: run by ctest as tools.outputs-refuse-planted-links, with morvek-cli as $1, in a folder of its own.
[ "$(id -u)" -eq 0 ] || exit 77
rm -rf shared && mkdir shared && chmod 1777 shared
echo "precious" >victim.txt
ln -s "$PWD/victim.txt" shared/out.raw && chown -h 65534:65534 shared/out.raw || exit 77
traffic=$(dirname "$1")/morvek-traffic
check() {
    rc=$1; what=$2
    cat err.txt
    [ "$rc" -eq 1 ] || { echo "$what: exit $rc"; exit 1; }
    grep -q "symbolic link that another user owns" err.txt || { echo "$what: no message"; exit 1; }
    [ "$(cat victim.txt)" = "precious" ] || { echo "$what: the victim changed"; exit 1; }
}
"$traffic" --seconds 0.01 out.raw 2>/dev/null || exit 1
"$1" convert out.raw --to vcd -o shared/out.raw 2>err.txt; check $? "convert -o"
"$1" capture --simulate --seconds 0.2 --raw shared/out.raw >/dev/null 2>err.txt; check $? "capture --raw"
"$traffic" --seconds 0.01 shared/out.raw 2>err.txt; check $? "morvek-traffic"
"$traffic" --seconds 0.01 --text shared/out.raw x.raw 2>err.txt; check $? "morvek-traffic --text"
# The user's own link is followed as before.
ln -s "$PWD/mine.vcd" shared/mine.vcd
"$1" convert out.raw --to vcd -o shared/mine.vcd || exit 1
grep -q timescale mine.vcd || exit 1
rm -f nobody-reads && mkfifo nobody-reads
timeout 10 "$1" capture --simulate --seconds 0.2 --raw nobody-reads >/dev/null 2>err.txt; rc=$?
cat err.txt
[ $rc -eq 1 ] && grep -q "cannot create 'nobody-reads': a pipe that nobody reads" err.txt
