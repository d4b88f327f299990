#!/usr/bin/env bash
# `cmake --install` of a build puts the desktop integration in place: the
# menu entry starts the installed program directly (as the user, no pkexec)
# and passes desktop-file-validate, the AppStream description passes
# appstreamcli's pedantic check, no polkit action is installed, and the
# icon comes in every hicolor size as a PNG of that size.
set -euo pipefail
build="$1"
dest="$(mktemp -d)"
trap 'rm -rf "$dest"' EXIT
DESTDIR="$dest" cmake --install "$build" --prefix /opt/wren >/dev/null
share="$dest/opt/wren/share"
fail() { echo "FAIL: $*"; exit 1; }
[ -x "$dest/opt/wren/bin/wren-usb" ] || fail "the program is not installed"
entry="$share/applications/wren-usb.desktop"
grep -qx 'Exec=/opt/wren/bin/wren-usb' "$entry" || fail "desktop Exec line: $(grep '^Exec=' "$entry")"
grep -qx 'Icon=wren-usb' "$entry" || fail "desktop Icon line"
desktop-file-validate "$entry" || fail "desktop-file-validate"
[ ! -e "$share/polkit-1" ] || fail "a polkit action is installed"
metainfo="$share/metainfo/com.wrenlocal.usb.metainfo.xml"
appstreamcli validate --pedantic --no-net "$metainfo" >/dev/null || { appstreamcli validate --pedantic --no-net "$metainfo"; fail "appstreamcli validate"; }
grep -q '<binary>wren-usb</binary>' "$metainfo" || fail "the metainfo does not provide the binary"
grep -q '<launchable type="desktop-id">wren-usb.desktop</launchable>' "$metainfo" || fail "the metainfo does not launch the entry"
for n in 16 32 48 64 128 256; do
  png="$share/icons/hicolor/${n}x${n}/apps/wren-usb.png"
  [ -f "$png" ] || fail "no ${n}px icon"
  size="$(python3 -c 'import struct, sys; d = open(sys.argv[1], "rb").read(32); assert d[:8] == b"\x89PNG\r\n\x1a\n"; w, h = struct.unpack(">II", d[16:24]); print(f"{w}x{h}:{d[25]}")' "$png")"
  [ "$size" = "${n}x${n}:6" ] || fail "the ${n}px icon is $size (want ${n}x${n}, RGBA)"
done
[ -f "$share/icons/hicolor/scalable/apps/wren-usb.svg" ] || fail "no scalable icon"
echo "desktop integration installed as expected"
