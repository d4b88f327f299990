#!/usr/bin/env bash
# The Debian package as a user meets it: its menu entry and AppStream
# description pass their validators and its icons are in hicolor; then, in a
# clean Debian 12 tree made with mmdebstrap from the machine's own package
# mirror, it is installed with apt-get, started as an ordinary user from its
# menu entry's command on a virtual display (the screenshot must show a
# painted window), purged, and none of its files may be left
# (tests/deb/in_tree.sh).
#   install_test.sh OUTDIR     (OUTDIR holds the wren-usb_*.deb of scripts/package.sh)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$(realpath "$1")"
deb="$(ls "$out"/wren-usb_*_*.deb)"
fail() { echo "FAIL: $*" >&2; exit 1; }

# The package's own files.
files="$out/files"
rm -rf "$files"
dpkg-deb -x "$deb" "$files"
desktop-file-validate "$files/usr/share/applications/wren-usb.desktop" || fail "desktop-file-validate"
grep -qx 'Exec=/usr/bin/wren-usb' "$files/usr/share/applications/wren-usb.desktop" || fail "the entry does not start /usr/bin/wren-usb"
appstreamcli validate --pedantic --no-net "$files/usr/share/metainfo/com.wrenlocal.usb.metainfo.xml" || fail "appstreamcli validate"
for n in 16 32 48 64 128 256; do
  [ -f "$files/usr/share/icons/hicolor/${n}x${n}/apps/wren-usb.png" ] || fail "no ${n}px icon in hicolor"
done
[ -f "$files/usr/share/icons/hicolor/scalable/apps/wren-usb.svg" ] || fail "no scalable icon in hicolor"
[ ! -e "$files/usr/share/polkit-1" ] || fail "the package installs a polkit action"
deps="$(dpkg-deb -f "$deb" Depends)"
echo "package: Depends: $deps"
for d in libwebkit2gtk-4.1-0 libgtk-3-0 libcurl4 libfdisk1 dosfstools exfatprogs udisks2; do
  grep -q "$d" <<<"$deps" || fail "Depends lacks $d"
done
rm -rf "$files"

# A clean tree from the mirror this machine installs from, the same options
# as its apt; the downloaded packages are kept in OUTDIR/apt-cache for the
# next run.
tree="$out/tree"
cache="$out/apt-cache"
rm -rf "$tree" "$out/shot.xwd"
mkdir -p "$cache"
sources=/etc/apt/sources.list.d/debian.sources
[ -f "$sources" ] || sources=/etc/apt/sources.list
mmdebstrap --quiet --variant=minbase --mode=root \
  --aptopt='Acquire::Check-Valid-Until "false"' \
  --include=xvfb,xauth,x11-utils,dbus-daemon \
  --skip=download/empty \
  --setup-hook='mkdir -p "$1"/var/cache/apt/archives/' \
  --setup-hook="sync-in '$cache' /var/cache/apt/archives/" \
  --customize-hook="copy-in '$deb' '$here/in_tree.sh' /tmp/" \
  --customize-hook="chroot \"\$1\" bash /tmp/in_tree.sh /tmp/$(basename "$deb")" \
  --customize-hook="copy-out /tmp/fb/shot.xwd '$out/'" \
  --customize-hook="sync-out /var/cache/apt/archives '$cache'" \
  bookworm "$tree" "$sources"
rm -rf "$tree"

# The window painted: the frame buffer holds more than a few colours.
colours="$(convert "xwd:$out/shot.xwd" -format '%k' info:)"
convert "xwd:$out/shot.xwd" "$out/installed-window.png"
rm -f "$out/shot.xwd"
[ "$colours" -gt 16 ] || fail "the screenshot is blank ($colours colours)"
echo "package: the installed window painted ($colours colours): $out/installed-window.png"
