#!/usr/bin/env bash
# Installs everything Morvek needs to build, test and run on Debian 12.
set -euo pipefail
packages=(
  cmake g++ make ninja-build pkgconf git
  qt6-base-dev qt6-tools-dev qt6-l10n-tools qt6-translations-l10n libqt6svg6
  libusb-1.0-0-dev sdcc
  xvfb xauth imagemagick fonts-ipafont-gothic
  clang clang-format libclang-rt-14-dev
  dpkg-dev appstream lintian
  qemu-system-x86 linux-image-amd64 busybox-static libusbredirparser-dev cpio xz-utils
  tshark sigrok-cli
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
