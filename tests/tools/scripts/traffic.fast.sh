#!/bin/sh
# traffic.fast.BUS-RATE: morvek-cli as $1, then the bus, the rate, the chance
# of ringing and of spikes, and decode's filter options (split into words).
cli=$1 bus=$2 rate=$3 noise=$4 filter=$5
traffic=$(dirname "$cli")/morvek-traffic
"$traffic" --bus "$bus" --rate "$rate" --ringing "$noise" --spikes "$noise" --saturated \
    --seconds 0.002 --seed 7 --text sent.txt out.raw || exit 1
[ $(grep -c ';$' sent.txt) -ge 3 ] || { echo 'too little traffic'; cat sent.txt; exit 1; }
"$cli" decode --rate "$rate" $filter out.raw >decoded.txt || exit 1
cmp sent.txt decoded.txt
