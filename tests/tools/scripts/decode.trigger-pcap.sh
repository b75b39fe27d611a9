#!/bin/sh
# decode.trigger-pcap: run by ctest as tools.decode.trigger-pcap, with morvek-cli as $1 and a raw
# file of SMBus traffic (tests/tools/golden/smbus.raw) as $2, in a folder of its own. The pcap of
# decode --format pcap --trigger carries each hit as an I2C event packet right after the message
# that fired it; tshark reads every packet, the messages as they are without --trigger.
cli=$1
raw=$2
command -v tshark >/dev/null 2>&1 || { echo "tshark is not installed (Debian package tshark)"; exit 77; }
"$cli" decode --format pcap "$raw" >plain.pcap || exit 1
"$cli" decode --format pcap --trigger nack --trigger "data=0x0b:r:41 42" "$raw" >hits.pcap 2>err.txt ||
    { cat err.txt; exit 1; }
fields() {
    tshark -r "$1" -T fields -e frame.number -e i2c.addr -e i2c.event -e data.data 2>tshark-err.txt ||
        { cat tshark-err.txt; exit 1; }
}
fields plain.pcap >plain.txt || exit 1
fields hits.pcap >hits.txt || exit 1
# Three hits: three event packets, of flags 0.
[ "$(awk -F '\t' '$3 != ""' hits.txt | wc -l)" -eq 3 ] || { cat hits.txt; exit 1; }
[ "$(awk -F '\t' '$3 == "0x00000000"' hits.txt | wc -l)" -eq 3 ] || { cat hits.txt; exit 1; }
# The messages, in their order, as without --trigger.
awk -F '\t' '$3 == "" { print $2, $4 }' hits.txt >hits-messages.txt
awk -F '\t' '{ print $2, $4 }' plain.txt >plain-messages.txt
cmp -s hits-messages.txt plain-messages.txt || { diff plain-messages.txt hits-messages.txt; exit 1; }
# The last hit, the refused address of 0x0c, right after its message.
tail -n 2 hits.txt | head -n 1 | grep -q "	0x0c	" || { cat hits.txt; exit 1; }
tail -n 1 hits.txt | grep -q "	0x00000000	" || { cat hits.txt; exit 1; }
exit 0
