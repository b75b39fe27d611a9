#!/usr/bin/env bash
# Makes the README's screenshots under Xvfb: the main window capturing from
# the emulated probe, in English and in Japanese, the product dialog and the
# Devices pane in both, into docs/screenshots/. morvek-demo takes the
# pictures itself (--screenshot, --devices-screenshot), so no window manager
# is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MORVEK_BUILD_DIR:-build}
out=docs/screenshots
[ -x "$build/bin/morvek-demo" ] || cmake --build "$build" --target morvek-demo
mkdir -p "$out"
for lang in en_US.UTF-8 ja_JP.UTF-8; do
  # LC_ALL and LC_MESSAGES would win over LANG.
  env -u LC_ALL -u LC_MESSAGES -u LANGUAGE LANG="$lang" QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1024x768x24" \
    "$build/bin/morvek-demo" --screenshot "$out"
done

# The Devices pane on register traffic with the device files loaded; its
# settings go to a folder of its own, so the files it loads stay out of the
# user's window.
devices_screenshots() {
  local config
  config=$(mktemp -d)
  for lang in en_US.UTF-8 ja_JP.UTF-8; do
    env -u LC_ALL -u LC_MESSAGES -u LANGUAGE LANG="$lang" QT_QPA_PLATFORM=xcb \
      XDG_CONFIG_HOME="$config" xvfb-run -a -s "-screen 0 1280x900x24" \
      "$build/bin/morvek-demo" --devices-screenshot "$out"
  done
  rm -rf "$config"
}
devices_screenshots
# A small palette keeps the committed pictures small.
if command -v convert >/dev/null; then
  for f in "$out"/*.png; do
    convert "$f" -strip -colors 64 "PNG8:$f"
  done
fi
ls -l "$out"
