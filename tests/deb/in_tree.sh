#!/usr/bin/env bash
# Runs inside a clean Debian tree (tests/deb/install_test.sh): installs the
# package the way a user does, starts the program as an ordinary user from
# the command of its installed menu entry on a virtual display, saves the
# display's frame buffer once the window is up, then purges the package and
# checks that none of its files is left.
#   in_tree.sh DEB
set -euo pipefail
deb="$1"
fail() { echo "in-tree: FAIL: $*" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
# No service of the package's dependencies (the system bus, udisks2) starts
# in this tree: none may outlive the test.
printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
chmod +x /usr/sbin/policy-rc.d
trap 'rm -f /usr/sbin/policy-rc.d' EXIT
apt-get install -y -q "$deb" >/tmp/install.log 2>&1 || { tail -n 30 /tmp/install.log; fail "apt-get install"; }
dpkg-query -W -f='${Status}\n' wren-usb | grep -qx 'install ok installed' || fail "not installed"
dpkg -L wren-usb >/tmp/paths
entry=/usr/share/applications/wren-usb.desktop
[ -f "$entry" ] || fail "no menu entry"
# The entry's command without its field codes (it takes none today).
cmd="$(sed -n 's/^Exec=//p' "$entry" | head -n 1 | sed 's/ *%[fFuUdDnNickvm]//g')"
[ -n "$cmd" ] || fail "the entry has no Exec line"
echo "in-tree: the entry starts: $cmd"

id tester >/dev/null 2>&1 || useradd -m -u 1000 -s /bin/bash tester
mkdir -p /tmp/fb
chmod 1777 /tmp/fb
cat >/tmp/start.sh <<'INNER'
# As the user, on the virtual display: start the entry's command, wait for
# its window, let the page paint, keep the frame buffer, end the program.
cmd="$1"
sh -c "exec $cmd" >/tmp/program.log 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  xwininfo -root -tree 2>/dev/null | grep -q '"Wren USB"' && break
  kill -0 "$pid" 2>/dev/null || { echo "the program ended: $(tail -n 5 /tmp/program.log)"; exit 1; }
  sleep 0.1
done
xwininfo -root -tree | grep -q '"Wren USB"' || { echo "no window titled Wren USB"; exit 1; }
sleep 5
cp /tmp/fb/Xvfb_screen0 /tmp/fb/shot.xwd
echo "user $(id -un) (uid $(id -u)) runs: $(tr '\0' ' ' </proc/$pid/cmdline)"
kill "$pid"
wait "$pid" || true
INNER
runuser -u tester -- env HOME=/home/tester WEBKIT_DISABLE_DMABUF_RENDERER=1 \
  xvfb-run -a -s "-screen 0 1280x900x24 -fbdir /tmp/fb" dbus-run-session -- bash /tmp/start.sh "$cmd" ||
  fail "the program did not show its window as a user"
[ -s /tmp/fb/shot.xwd ] || fail "no screenshot"

apt-get purge -y -q wren-usb >/tmp/purge.log 2>&1 || { tail -n 30 /tmp/purge.log; fail "apt-get purge"; }
dpkg-query -W -f='${Status}\n' wren-usb 2>/dev/null | grep -q 'installed' && fail "still installed"
left=""
while IFS= read -r p; do
  [ "$p" = "/." ] && continue
  if [ -d "$p" ] && [ ! -L "$p" ]; then
    # A folder stays only while another package owns it.
    dpkg-query -S "$p" >/dev/null 2>&1 || left+=" $p"
  elif [ -e "$p" ] || [ -L "$p" ]; then
    left+=" $p"
  fi
done </tmp/paths
[ -z "$left" ] || fail "left after the purge:$left"
echo "in-tree: installed, started as a user, purged: none of its $(wc -l </tmp/paths) paths is left"
