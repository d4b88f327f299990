#!/usr/bin/env bash
# The window opens as an ordinary user (nobody) on a Wayland display
# (Weston's headless back end, the toolkit held to Wayland) and on an X11
# display (Xvfb, held to X11). For each, the compositor's or server's own
# screenshot is saved in OUT (wayland.png, x11.png) and must differ in a
# window-sized area from the display's screenshot once the program has
# ended; the program must still run when it is taken.
#
#   displays_test.sh WREN_USB OUT
# Exit 77 (skipped) where it cannot run: not root (the user is taken with
# setpriv), or weston / Xvfb missing.
set -uo pipefail
bin="$1" out="$2"
[ "$(id -u)" = 0 ] || { echo "SKIP: taking the user nobody needs root"; exit 77; }
for tool in weston weston-screenshooter Xvfb import compare setpriv dbus-run-session xwininfo; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (bash scripts/setup.sh installs it)"; exit 77; }
done
mkdir -p "$out"
work="$(mktemp -d)"
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# As nobody, with a home and runtime folder of its own and nothing of root's
# environment; setsid puts each program and its children in a group of
# their own, ended as a whole.
as_user() {
  setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME="$work/home" \
    XDG_RUNTIME_DIR="$work/rt" WEBKIT_DISABLE_DMABUF_RENDERER=1 "$@"
}
mkdir -p "$work/home" "$work/rt"
chown 65534:65534 "$work/home" "$work/rt"
chmod 700 "$work/rt"

# Pixels that differ between two screenshots.
differing() { compare -metric AE "$1" "$2" null: 2>&1 | cut -d' ' -f1; }

# The window must cover a good part of the display: 400 x 300 pixels.
window_area=120000

start_app() {
  setsid bash -c 'exec "$@"' _ "$@" &
  pids+=($!)
  app=$!
}

echo "== Wayland (Weston, headless)"
setsid setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME="$work/home" \
  XDG_RUNTIME_DIR="$work/rt" weston --backend=headless-backend.so --socket=wren-test --width=1280 --height=900 \
  --use-pixman --debug --idle-time=0 >"$work/weston.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -S "$work/rt/wren-test" ] && break; sleep 0.1; done
[ -S "$work/rt/wren-test" ] || { cat "$work/weston.log"; fail "weston did not start"; exit 1; }
sleep 2  # the desktop shell's background
shoot_wayland() {
  rm -f "$work/home"/wayland-screenshot-*.png
  (cd "$work/home" && as_user WAYLAND_DISPLAY=wren-test weston-screenshooter) || return 1
  mv "$work/home"/wayland-screenshot-*.png "$1"
}
start_app setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME="$work/home" \
  XDG_RUNTIME_DIR="$work/rt" WEBKIT_DISABLE_DMABUF_RENDERER=1 WAYLAND_DISPLAY=wren-test GDK_BACKEND=wayland \
  dbus-run-session -- "$bin"
wayland_app=$app
sleep 12  # the page's first screen
kill -0 "$wayland_app" 2>/dev/null || fail "the program ended on Wayland"
shoot_wayland "$out/wayland.png" || fail "the Wayland screenshot"
kill -- -"$wayland_app" 2>/dev/null
sleep 2
shoot_wayland "$work/wayland-empty.png" || fail "the empty Wayland display's screenshot"
n="$(differing "$work/wayland-empty.png" "$out/wayland.png")"
echo "wayland: $n pixels differ from the display without the program; screenshot $out/wayland.png"
[ "${n%.*}" -ge "$window_area" ] 2>/dev/null || fail "no window on the Wayland display ($n pixels differ)"

echo "== X11 (Xvfb)"
display=""
for n in $(seq 90 120); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || { display=":$n"; break; }
done
[ -n "$display" ] || { fail "no free X display"; exit 1; }
# Anyone on this machine may draw on the test's server (-ac): the user
# has no share of root's authority file.
Xvfb "$display" -ac -nolisten tcp -screen 0 1280x900x24 >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do xwininfo -display "$display" -root >/dev/null 2>&1 && break; sleep 0.1; done
start_app setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME="$work/home" \
  XDG_RUNTIME_DIR="$work/rt" WEBKIT_DISABLE_DMABUF_RENDERER=1 DISPLAY="$display" GDK_BACKEND=x11 \
  dbus-run-session -- "$bin"
x11_app=$app
window=""
for _ in $(seq 1 150); do
  window="$(xwininfo -display "$display" -root -tree 2>/dev/null | awk '/"Wren USB"/ {print $1; exit}')"
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "no window \"Wren USB\" on the X display"
sleep 8  # the page's first screen
kill -0 "$x11_app" 2>/dev/null || fail "the program ended on X11"
import -display "$display" -window root "$out/x11.png" || fail "the X11 screenshot"
kill -- -"$x11_app" 2>/dev/null
sleep 2
import -display "$display" -window root "$work/x11-empty.png" || fail "the empty X display's screenshot"
n="$(differing "$work/x11-empty.png" "$out/x11.png")"
echo "x11: $n pixels differ from the display without the program; screenshot $out/x11.png"
[ "${n%.*}" -ge "$window_area" ] 2>/dev/null || fail "no window on the X display ($n pixels differ)"
exit $failed
