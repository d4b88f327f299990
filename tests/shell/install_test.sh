#!/usr/bin/env bash
# `cmake --install` of a build puts the desktop integration in place: the
# menu entry starts the installed program through pkexec, the polkit action
# names that very program and lets it open a window, and the icon comes in
# every hicolor size as a PNG of that size.
set -euo pipefail
build="$1"
dest="$(mktemp -d)"
trap 'rm -rf "$dest"' EXIT
DESTDIR="$dest" cmake --install "$build" --prefix /opt/wren >/dev/null
share="$dest/opt/wren/share"
fail() { echo "FAIL: $*"; exit 1; }
[ -x "$dest/opt/wren/bin/wren-usb" ] || fail "the program is not installed"
grep -qx 'Exec=pkexec /opt/wren/bin/wren-usb' "$share/applications/wren-usb.desktop" || fail "desktop Exec line"
grep -qx 'Icon=wren-usb' "$share/applications/wren-usb.desktop" || fail "desktop Icon line"
policy="$share/polkit-1/actions/com.wrenlocal.usb.policy"
grep -q '<annotate key="org.freedesktop.policykit.exec.path">/opt/wren/bin/wren-usb</annotate>' "$policy" || fail "polkit exec.path"
grep -q '<annotate key="org.freedesktop.policykit.exec.allow_gui">true</annotate>' "$policy" || fail "polkit allow_gui"
python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' "$policy" || fail "the polkit action is not well-formed XML"
for n in 16 32 48 64 128 256; do
  png="$share/icons/hicolor/${n}x${n}/apps/wren-usb.png"
  [ -f "$png" ] || fail "no ${n}px icon"
  size="$(python3 -c 'import struct, sys; d = open(sys.argv[1], "rb").read(32); assert d[:8] == b"\x89PNG\r\n\x1a\n"; w, h = struct.unpack(">II", d[16:24]); print(f"{w}x{h}:{d[25]}")' "$png")"
  [ "$size" = "${n}x${n}:6" ] || fail "the ${n}px icon is $size (want ${n}x${n}, RGBA)"
done
[ -f "$share/icons/hicolor/scalable/apps/wren-usb.svg" ] || fail "no scalable icon"
echo "desktop integration installed as expected"
