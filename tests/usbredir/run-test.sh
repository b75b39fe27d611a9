#!/usr/bin/env bash
# The libusb backend against a real Linux USB stack: boots Debian's kernel
# under QEMU with the emulated probe attached through usb-redir, runs
# morvek-cli in the guest through the scenarios of guest-scenarios.sh and
# checks what it printed with check-results.sh. One boot serves every
# scenario: the guest drives the probe server through a second serial port.
# Exit 0 pass, 1 fail. What it needs (QEMU, a kernel with USB host modules,
# a static busybox) is installed by scripts/install-deps.sh; a missing piece
# fails the test with its package's name, since a skip would go unseen in CI.
#
# usage: run-test.sh --server PATH --cli PATH --work DIR [--scenarios FILE] [--checks FILE]
#        run-test.sh --work DIR --check-only     check the last run's files again
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
server= cli= work= scenarios=$here/guest-scenarios.sh checks=$here/check-results.sh
check_only=
while [ $# -gt 0 ]; do
    case $1 in
    --server) server=$2; shift 2 ;;
    --cli) cli=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --scenarios) scenarios=$2; shift 2 ;;
    --checks) checks=$2; shift 2 ;;
    --check-only) check_only=1; shift ;;
    *) echo "run-test.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
if [ -n "$check_only" ] && [ -n "$work" ]; then
    exec bash "$checks" "$work"
fi
[ -n "$server" ] && [ -n "$cli" ] && [ -n "$work" ] || {
    echo "usage: run-test.sh --server PATH --cli PATH --work DIR" >&2
    exit 2
}

# The generated traffic, on pins other than the defaults so that the pin
# options are exercised too; the guest decodes with the same pins. The
# exact-text captures run the probe's clock at `rate` of real time.
seed=7 sda=2 scl=5 rate=0.1
# The fast-mode capture: 400 kHz traffic sampled at 4 MS/s, the lowest rate
# that resolves fast mode's data setup, with the chip's clock slowed so that
# the guest's byte rate (100 kB/s) stays near the 923 kS/s captures' (92 kB/s)
# and the probe's 2048 samples cover 20 ms of the guest's turnaround. A block
# at 4 MS/s is 0.1 s of bus time (4 s here): the capture runs for one and a half.
fast_bus=400k fast_rate=4M fast_clock=0.025 fast_seconds=6

missing() { echo "FAIL: $*; scripts/install-deps.sh installs it"; exit 1; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
t0=$(now)

# --- what this machine must have --------------------------------------------
command -v qemu-system-x86_64 >/dev/null || missing "qemu-system-x86_64 is not installed (package qemu-system-x86)"
for tool in cpio gzip ldd; do
    command -v $tool >/dev/null || missing "$tool is not installed"
done
busybox=
for candidate in /bin/busybox /usr/bin/busybox; do
    if [ -x $candidate ] && ! ldd $candidate >/dev/null 2>&1; then
        busybox=$candidate
        break
    fi
done
[ -n "$busybox" ] || missing "no statically linked busybox (package busybox-static)"
kernel= version=
for image in $(ls -v /boot/vmlinuz-* 2>/dev/null | sort -rV); do
    v=${image#/boot/vmlinuz-}
    if ls /lib/modules/$v/kernel/drivers/usb/host/xhci-pci.ko* >/dev/null 2>&1; then
        kernel=$image version=$v
        break
    fi
done
[ -n "$kernel" ] || missing "no kernel with USB host modules in /boot and /lib/modules (package linux-image-amd64)"
[ -r "$kernel" ] || { echo "FAIL: $kernel is not readable"; exit 1; }
[ -x "$server" ] || { echo "FAIL: server $server not built"; exit 1; }
[ -x "$cli" ] || { echo "FAIL: $cli not built"; exit 1; }

mkdir -p "$work" || exit 1
rm -f "$work"/traffic-*.txt "$work"/console.log "$work"/server.log

# --- the kernel: uncompressed, which saves seconds of decompression under TCG --
boot_image=$kernel
vmlinux=$work/vmlinux-$version
if [ ! -s "$vmlinux" ] && command -v xz >/dev/null; then
    # The compressed payload starts at an xz stream header inside the bzImage.
    for offset in $(LC_ALL=C grep -aboP '\xfd7zXZ\x00' "$kernel" | cut -d: -f1); do
        tail -c +$((offset + 1)) "$kernel" | xz -dcq >"$vmlinux.tmp" 2>/dev/null
        if [ "$(head -c 4 "$vmlinux.tmp" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
            mv "$vmlinux.tmp" "$vmlinux"
            break
        fi
    done
    rm -f "$vmlinux.tmp"
fi
[ -s "$vmlinux" ] && boot_image=$vmlinux

# --- the initramfs ------------------------------------------------------------
root=$work/root
rm -rf "$root"
mkdir -p "$root"/{bin,lib/modules,proc,sys,dev,tmp} || exit 1
cp "$busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
cp "$here/guest-init.sh" "$root/init"
cp "$scenarios" "$root/scenarios.sh"
cp "$cli" "$root/bin/morvek-cli"
chmod +x "$root/init" "$root/bin/morvek-cli"
# The dynamic loader and every library, at the paths ldd names.
for lib in $(ldd "$cli" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
done
for module in usb-common usbcore ehci-hcd ehci-pci xhci-hcd xhci-pci; do
    file=$(find /lib/modules/$version/kernel/drivers/usb -name "$module.ko*" | head -n 1)
    [ -n "$file" ] || missing "kernel module $module missing for $version"
    case $file in
    *.xz) xz -dc "$file" >"$root/lib/modules/$module.ko" ;;
    *.zst) zstd -dcq "$file" >"$root/lib/modules/$module.ko" ;;
    *.gz) gzip -dc "$file" >"$root/lib/modules/$module.ko" ;;
    *) cp "$file" "$root/lib/modules/$module.ko" ;;
    esac || { echo "FAIL: cannot unpack $file"; exit 1; }
done
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initramfs.cpio.gz" || exit 1
echo "initramfs: $(du -k "$work/initramfs.cpio.gz" | cut -f1) KB, built in $(elapsed "$t0") s; kernel $(basename "$boot_image")"

# --- server and guest ---------------------------------------------------------
# Socket paths are limited to about 100 characters; build folders can be deeper.
sockets=$(mktemp -d /tmp/morvek-usbredir.XXXXXX) || exit 1
redir=$sockets/redir.sock control=$sockets/control.sock
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
    rm -rf "$sockets"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
"$server" --socket "$redir" --control "$control" --seed $seed --sda $sda --scl $scl \
    --traffic "$work/traffic" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 50); do
    [ -S "$redir" ] && [ -S "$control" ] && break
    sleep 0.1
done
[ -S "$redir" ] || { echo "FAIL: the server did not start"; cat "$work/server.log"; exit 1; }

t_boot=$(now)
timeout 240 qemu-system-x86_64 -accel tcg -M pc -m 512 -smp ${MORVEK_GUEST_CPUS:-1} -nodefaults -display none \
    -no-reboot -kernel "$boot_image" -initrd "$work/initramfs.cpio.gz" \
    -append "console=ttyS0 quiet loglevel=1 panic=-1 rdinit=/init morvek_sda=$sda morvek_scl=$scl morvek_rate=$rate morvek_fast_bus=$fast_bus morvek_fast_rate=$fast_rate morvek_fast_clock=$fast_clock morvek_fast_seconds=$fast_seconds" \
    -serial stdio -serial unix:"$control" \
    -device qemu-xhci,id=hc -chardev socket,id=ur,path="$redir" \
    -device usb-redir,chardev=ur,bus=hc.0 \
    </dev/null >"$work/console.log" 2>"$work/qemu.log"
qemu_rc=$?
echo "guest ran $(elapsed "$t_boot") s (qemu exit $qemu_rc)"
for _ in $(seq 50); do
    kill -0 $server_pid 2>/dev/null || break
    sleep 0.1
done
kill $server_pid 2>/dev/null && echo "the server had to be stopped"
wait $server_pid 2>/dev/null
server_pid=
tr -d '\r' <"$work/console.log" >"$work/console.txt"
if [ $qemu_rc -ne 0 ] && [ $qemu_rc -ne 124 ] && ! grep -q '^@@@ init' "$work/console.txt"; then
    # QEMU stopped before the guest came up.
    echo "FAIL: QEMU could not start the guest (exit $qemu_rc): $(head -n 3 "$work/qemu.log" | tr '\n' ' ')"
    exit 1
fi
if [ $qemu_rc -ne 0 ]; then
    [ $qemu_rc -eq 124 ] && echo "FAIL: the guest did not finish within 240 s"
    echo "FAIL: qemu exited with $qemu_rc"
    cat "$work/qemu.log"
fi

bash "$checks" "$work"
rc=$?
[ $qemu_rc -eq 0 ] || rc=1
echo "whole run: $(elapsed "$t0") s"
exit $rc
