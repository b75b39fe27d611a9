#!/bin/sh
# health.TAG: morvek-cli as $1, morvek-traffic's options as $2, the command
# as $3 (both split into words), the key of the warning it must give once as
# $4 (-: none at all).
cli=$1 traffic_args=$2 command=$3
case $4 in
fast923k) expected="the bus is too fast for 923 kS/s: choose 4 MS/s or more" ;;
fast2M) expected="the bus is too fast for 2 MS/s: choose 8 MS/s or more" ;;
pins) expected="no I2C transfers on SDA FD2 and SCL FD3; pins that toggle: FD0, FD1" ;;
swapped) expected="no I2C transfers on SDA FD1 and SCL FD0; pins that toggle: FD0, FD1 (are SDA and SCL swapped?)" ;;
-) expected= ;;
*) echo "health.sh: unknown warning key '$4'"; exit 2 ;;
esac
traffic=$(dirname "$cli")/morvek-traffic
verb=${command%% *}
"$traffic" $traffic_args --seconds 0.3 out.raw || exit 1
"$cli" $command out.raw >out.txt 2>err.txt || { cat err.txt; exit 1; }
if [ -n "$expected" ]; then
    printf '%s\n' "morvek-cli $verb: warning: $expected" >want.txt
else
    : >want.txt
fi
cmp -s err.txt want.txt || { echo 'standard error:'; cat err.txt; echo 'expected:'; cat want.txt; exit 1; }
case "$command" in *'--sda 2 --scl 3'*) [ "$verb" = stats ] || [ ! -s out.txt ] || exit 1 ;; esac
exit 0
