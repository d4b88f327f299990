#!/usr/bin/env bash
# Starts a program on a virtual display of its own: an Xvfb server and a
# session bus, both stopped when the program ends. Once the window titled
# "Wren USB" has painted, a screenshot of it is saved to SHOT.
#
#   virtual_display.sh SHOT PROGRAM [ARGS...]
#
# The display server and the bus run in sessions of their own, so that the
# terminal's Ctrl-C does not kill them under the program; this script ends
# the program, then stops them. The exit status is the program's, or 130
# when it was interrupted.
set -uo pipefail
shot="$1"
shift

tmp="$(mktemp -d "${TMPDIR:-/tmp}/wren-display.XXXXXX")"
xvfb_pid="" bus_pid="" prog_pid="" interrupted=0
stop_helpers() {
  for pid in $bus_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null
  done
  for pid in $bus_pid $xvfb_pid; do
    wait "$pid" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap stop_helpers EXIT
# Until the program runs, an interrupt only ends the start-up.
trap 'exit 130' INT TERM

# The display: the first free number from 99 on, with a cookie of its own
# so that only this user's programs can draw on it. -displayfd tells when
# the server is ready to take clients.
export XAUTHORITY="$tmp/Xauthority"
display=""
for n in $(seq 99 199); do
  [ -e "/tmp/.X$n-lock" ] && continue
  : >"$XAUTHORITY"
  xauth -q -f "$XAUTHORITY" add ":$n" . "$(mcookie)" || exit 1
  : >"$tmp/displayfd"
  setsid Xvfb ":$n" -screen 0 1280x900x24 -nolisten tcp -auth "$XAUTHORITY" -displayfd 3 \
    3>"$tmp/displayfd" >"$tmp/xvfb.log" 2>&1 </dev/null &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$tmp/displayfd" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -s "$tmp/displayfd" ]; then
    display=":$n"
    break
  fi
  # Another server took this number first.
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=""
done
if [ -z "$display" ]; then
  echo "run: Xvfb did not start: $(tail -n 3 "$tmp/xvfb.log" 2>/dev/null)" >&2
  exit 1
fi
export DISPLAY="$display"

# The session bus (WebKit and GTK's accessibility use it).
setsid dbus-daemon --session --nofork --nopidfile --address="unix:path=$tmp/bus" \
  --print-address=3 3>"$tmp/bus-address" </dev/null 2>"$tmp/bus.log" &
bus_pid=$!
for _ in $(seq 1 100); do
  [ -s "$tmp/bus-address" ] && break
  kill -0 "$bus_pid" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$tmp/bus-address" ]; then
  echo "run: the session bus did not start" >&2
  exit 1
fi
DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$tmp/bus-address")"
export DBUS_SESSION_BUS_ADDRESS

"$@" &
prog_pid=$!
# A program started in the background of a script ignores SIGINT, so the
# interrupt (the terminal's Ctrl-C, or kill -INT / -TERM of this script)
# ends it with SIGTERM.
trap 'interrupted=1; kill -TERM "$prog_pid" 2>/dev/null' INT TERM

window=""
for _ in $(seq 1 300); do
  window="$(xwininfo -root -tree 2>/dev/null | awk '/"Wren USB"/ {print $1; exit}')"
  [ -n "$window" ] && break
  kill -0 "$prog_pid" 2>/dev/null || break
  [ "$interrupted" = 1 ] && break
  sleep 0.1
done
if [ -n "$window" ] && [ "$interrupted" = 0 ]; then
  sleep 3  # the page's first screen: fonts loaded, releases asked for
  mkdir -p "$(dirname "$shot")"
  if [ "$interrupted" = 0 ] && kill -0 "$prog_pid" 2>/dev/null; then
    if import -window "$window" "$shot" 2>/dev/null; then
      echo "run: screenshot of the first screen: $shot" >&2
    else
      echo "run: the screenshot failed" >&2
    fi
  fi
elif [ "$interrupted" = 0 ] && kill -0 "$prog_pid" 2>/dev/null; then
  echo "run: the window did not appear" >&2
fi

# wait returns early when a trap runs; wait again until the program is gone.
status=0
while :; do
  wait "$prog_pid"
  status=$?
  kill -0 "$prog_pid" 2>/dev/null || break
done
[ "$interrupted" = 1 ] && exit 130
exit "$status"
