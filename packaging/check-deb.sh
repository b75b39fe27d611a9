#!/bin/sh
# Builds the Debian package from a build folder and checks what it holds:
#   check-deb.sh BUILD-DIR OUT-DIR VERSION [gui]
# With "gui" the window's programs, desktop entry, icon and metainfo must be
# in it too.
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
wanted="./usr/bin/morvek-cli ./usr/lib/udev/rules.d/60-morvek.rules
./usr/share/man/man1/morvek-cli.1.gz"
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
dpkg-deb --field "$deb" Package Version Architecture Depends
[ "$(dpkg-deb --field "$deb" Package)" = morvek ]
[ "$(dpkg-deb --field "$deb" Version)" = "$version" ]
depends=$(dpkg-deb --field "$deb" Depends)
for d in libusb-1.0-0 libqt6core6 libqt6svg6; do
    case "$depends" in
    *"$d"*) ;;
    *) echo "Depends lacks $d"; exit 1 ;;
    esac
done
# The manual page is whole and gzip'd.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/morvek-cli.1.gz | gzip -dc |
    grep -q '^\.TH MORVEK-CLI 1 .*Morvek '"$version"
dpkg-deb --info "$deb" | grep -q ' postinst'
