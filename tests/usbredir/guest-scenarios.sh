#!/bin/sh
# The scenarios, run in the guest in this order against one emulated probe.
# The probe server obeys the lines written to the second serial port and
# answers each with one line. Every run is framed by @@@ lines on the console
# for check-results.sh; morvek_sda and morvek_scl come from the kernel command
# line.
cli=/bin/morvek-cli
pins="--sda ${morvek_sda:-0} --scl ${morvek_scl:-1}"

exec 3<>/dev/ttyS1
stty -F /dev/ttyS1 raw -echo

seconds() { read -r s _ </proc/uptime; echo "$s"; }

server() {
    echo "$*" >&3
    reply=
    read -r -t 10 reply <&3
    echo "@@@ server $* -> ${reply:-no answer}"
}

# wait_probe present|absent: until the kernel has enumerated (or removed) the
# probe; the guest's USB stack takes about a second under emulation.
wait_probe() {
    i=0
    while [ $i -lt 150 ]; do
        if grep -qs 04b4 /sys/bus/usb/devices/*/idVendor; then
            [ "$1" = present ] && break
        else
            [ "$1" = absent ] && break
        fi
        sleep 0.1
        i=$((i + 1))
    done
    echo "@@@ probe $1 after $i polls at $(seconds) s"
}

# run NAME COMMAND...: a bounded run, so that a hang shows as rc 124 (or 143).
run() {
    name=$1
    shift
    start=$(seconds)
    timeout 40 "$@" >/tmp/out 2>/tmp/err
    rc=$?
    end=$(seconds)
    echo "@@@ BEGIN $name"
    echo "@@@ command $*"
    echo "@@@ stderr"
    cat /tmp/err
    echo "@@@ stdout"
    cat /tmp/out
    echo
    echo "@@@ END $name rc=$rc start=$start end=$end"
}

run no-probe $cli list
server connect high
wait_probe present
run list $cli list

# The exact-text captures run the probe's clock slower than real time: the
# guest under software emulation turns a read around several times slower
# than a real host (see check-results.sh, scenario real-time).
server rate ${morvek_rate:-0.1}
run first-capture $cli capture $pins --seconds 2
server status
# Linux selects alternate setting 0 whenever a process releases the
# interface, so only a second capture in the same process can find the
# firmware idle (as the window's Start, Stop, Start does).
if $cli capture --help 2>&1 | grep -q -- --repeat; then
    run second-capture $cli capture $pins --seconds 1 --repeat 2
else
    run second-capture $cli capture $pins --seconds 1
fi
server hold-after 1200
run held-capture $cli capture $pins --seconds 9
server release
server status
run after-hold $cli capture $pins --seconds 1
server rate 1
server status
run real-time $cli capture $pins --seconds 2
server status
server unplug-after 500
run unplugged $cli capture $pins --seconds 10
wait_probe absent
server connect full
wait_probe present
run full-speed $cli capture $pins --seconds 1
server status

# Fast-mode traffic through the waveform engine's image: the guest must turn
# reads around at the GPIF rate's byte rate, so the chip's clock runs slower
# still (the check names the figures).
server disconnect
wait_probe absent
server bus ${morvek_fast_bus:-400k}
server rate ${morvek_fast_clock:-0.025}
server connect high
wait_probe present
run fast-capture $cli capture $pins --rate ${morvek_fast_rate:-4M} --seconds ${morvek_fast_seconds:-6}
server status

# In the middle of a fast capture the probe leaves the guest's reads
# unanswered for a while: its buffers fill, the waveform holds, and the
# firmware's records must tell the guest exactly what the probe dropped.
server hold-after 2000 ${morvek_fast_hold_ms:-300}
run fast-held $cli capture $pins --rate ${morvek_fast_rate:-4M} --seconds ${morvek_fast_seconds:-6}
server status
