#!/bin/sh
# First process of the test guest: brings up the USB stack, runs the scenario
# script and powers off. Parameters arrive as environment variables from the
# kernel command line.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
# The kernel's own messages would interleave with the results on the console.
echo 1 >/proc/sys/kernel/printk
read -r uptime _ </proc/uptime
echo "@@@ init at ${uptime} s"
for module in usb-common usbcore ehci-hcd ehci-pci xhci-hcd xhci-pci; do
    [ -f /lib/modules/$module.ko ] && insmod /lib/modules/$module.ko
done
sh /scenarios.sh
echo "@@@ guest done"
poweroff -f
