#!/bin/sh
# Builds the Debian package from a build folder and checks what it holds:
#   check-deb.sh BUILD-DIR OUT-DIR VERSION [gui]
# With "gui" the window's programs, their manual pages, desktop entry, icon
# and metainfo must be in it too, and it recommends what the Japanese
# interface needs. Where lintian is installed, the package must give it
# neither an error nor a warning.
set -eu
build=$1
out=$2
version=$3
gui=${4:-}
rm -rf "$out"
mkdir -p "$out"
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
    cat "$out/cpack.log"
    exit 1
fi
deb=$(ls "$out"/morvek_"$version"_*.deb)
echo "built $deb"
dpkg-deb --contents "$deb" >"$out/contents.txt"
cat "$out/contents.txt"
pages="morvek-cli"
[ "$gui" != gui ] || pages="$pages morvek morvek-demo"
wanted="./usr/bin/morvek-cli ./usr/lib/udev/rules.d/60-morvek.rules
./usr/share/doc/morvek/copyright ./usr/share/doc/morvek/changelog.gz
./usr/share/morvek/devices/24c256.device ./usr/share/morvek/devices/imu-6axis.device"
for page in $pages; do
    wanted="$wanted ./usr/share/man/man1/$page.1.gz"
done
if [ "$gui" = gui ]; then
    wanted="$wanted ./usr/bin/morvek ./usr/bin/morvek-demo
./usr/share/applications/morvek.desktop
./usr/share/icons/hicolor/scalable/apps/morvek.svg
./usr/share/metainfo/example.orvanta.Morvek.metainfo.xml"
fi
missing=0
for f in $wanted; do
    if ! grep -q " $f\$" "$out/contents.txt"; then
        echo "missing from the package: $f"
        missing=1
    fi
done
[ $missing -eq 0 ] || exit 1
# Tools of the tests stay out.
if grep -q "morvek-traffic\|/tst_\|bench_" "$out/contents.txt"; then
    echo "the package holds test programs"
    exit 1
fi
dpkg-deb --field "$deb" Package Version Architecture Depends Recommends
[ "$(dpkg-deb --field "$deb" Package)" = morvek ]
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ]
depends=$(dpkg-deb --field "$deb" Depends)
for d in libusb-1.0-0 libqt6core6 libqt6svg6; do
    case "$depends" in
    *"$d"*) ;;
    *) echo "Depends lacks $d"; exit 1 ;;
    esac
done
if [ "$gui" = gui ]; then
    recommends=$(dpkg-deb --field "$deb" Recommends)
    for r in qt6-translations-l10n fonts-ipafont-gothic; do
        case "$recommends" in
        *"$r"*) ;;
        *) echo "Recommends lacks $r"; exit 1 ;;
        esac
    done
fi
# The manual pages are whole and gzip'd.
for page in $pages; do
    title=$(printf '%s' "$page" | tr a-z A-Z)
    if ! dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/man/man1/$page.1.gz" | gzip -dc |
        grep -q '^\.TH '"$title"' 1 .*Morvek '"$version"; then
        echo "the manual page of $page lacks its header with version $version"
        exit 1
    fi
done
# The changelog's latest entry is this version.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/morvek/changelog.gz | gzip -dc |
    head -n 1 | grep -q "^morvek ($version) "
dpkg-deb --info "$deb" | grep -q ' postinst'
if command -v lintian >/dev/null 2>&1; then
    # Informational tags are advice; errors and warnings fail.
    if ! lintian --fail-on error,warning --display-level ">=warning" "$deb" >"$out/lintian.txt" 2>&1; then
        cat "$out/lintian.txt"
        echo "lintian finds errors or warnings in $deb"
        exit 1
    fi
    echo "lintian: no errors or warnings"
else
    echo "lintian is not installed (Debian package lintian): the package is not linted"
fi
