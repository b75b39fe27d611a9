#!/bin/sh
# capture.regs: run by ctest as tools.capture.regs, with morvek-cli as $1, in a folder of its own.
# The register map printed at the end of a capture is the one regs reads
# from the raw samples kept alongside.
rm -f kept.raw
"$1" capture --simulate --seconds 0.5 --regs --raw kept.raw >live.txt 2>live.err || { cat live.err; exit 1; }
"$1" regs kept.raw >regs.txt || exit 1
grep -q '^0x50 ' regs.txt && grep -q '^  0x00 ' regs.txt || { head regs.txt; exit 1; }
sed -n '/^0x/,$p' live.err >live-regs.txt
cmp regs.txt live-regs.txt || { diff regs.txt live-regs.txt | head; exit 1; }
# Without the option, no map.
"$1" capture --simulate --seconds 0.2 >/dev/null 2>plain.err || { cat plain.err; exit 1; }
! grep -q '^0x' plain.err
