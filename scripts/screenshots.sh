#!/usr/bin/env bash
# Makes the README's screenshots under Xvfb: the main window capturing from
# the emulated probe, in English and in Japanese, and the product dialog in
# both, into docs/screenshots/. morvek-demo takes the pictures itself
# (--screenshot), so no window manager is needed.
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
# A small palette keeps the committed pictures small.
if command -v convert >/dev/null; then
  for f in "$out"/*.png; do
    convert "$f" -strip -colors 64 "PNG8:$f"
  done
fi
ls -l "$out"
