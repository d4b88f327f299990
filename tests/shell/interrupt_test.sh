#!/usr/bin/env bash
# Ctrl-C on `scripts/run.sh` without a display: the run command's virtual
# display (scripts/virtual_display.sh) is started in a process group of its
# own, like a terminal's foreground job; once the window's screenshot is
# saved, SIGINT goes to the whole group, as the terminal sends it. The run
# must end with status 130 (or 0), print no error, and leave none of the
# processes it started (the display server, the session bus, the program and
# the web engine's processes) behind.
#   interrupt_test.sh VIRTUAL_DISPLAY_SH PROGRAM
set -uo pipefail
script="$1" bin="$2"
command -v Xvfb >/dev/null || { echo "SKIP: no Xvfb"; exit 77; }
work="$(mktemp -d)"
pid=""
cleanup() {
  # On a failure: TERM first, so that the run stops its display server and
  # bus (they live in sessions of their own), then KILL what is left.
  if [ -n "$pid" ]; then
    kill -TERM -- "-$pid" 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- its standard error:"; cat "$work/err"; exit 1; }

# pid and start time of every process below $1 (start times tell a process
# from a later one that got the same pid).
descendants() {
  local root="$1"
  local -A parent
  local p stat rest
  for p in /proc/[0-9]*; do
    stat="$(cat "$p/stat" 2>/dev/null)" || continue
    rest="${stat##*) }"
    set -- $rest
    parent[${p#/proc/}]="$2 ${20}"
  done
  local queue=("$root") out=() cur c
  while [ ${#queue[@]} -gt 0 ]; do
    cur="${queue[0]}"
    queue=("${queue[@]:1}")
    for c in "${!parent[@]}"; do
      set -- ${parent[$c]}
      if [ "$1" = "$cur" ]; then
        out+=("$c:$2")
        queue+=("$c")
      fi
    done
  done
  echo "${out[@]}"
}
shot="$work/shot.png"
# With job control the run gets a process group of its own and, as from an
# interactive shell, does not start with SIGINT ignored.
set -m
WEBKIT_DISABLE_DMABUF_RENDERER=1 bash "$script" "$shot" "$bin" >"$work/out" 2>"$work/err" </dev/null &
pid=$!
set +m
for _ in $(seq 1 1200); do
  [ -s "$shot" ] && break
  kill -0 "$pid" 2>/dev/null || fail "the run ended before its screenshot"
  sleep 0.1
done
[ -s "$shot" ] || fail "no screenshot after 120 s"
procs="$(descendants "$pid")"
names="$(for p in $procs; do tr '\0' ' ' <"/proc/${p%%:*}/cmdline" 2>/dev/null | cut -c1-60; echo; done)"
grep -q Xvfb <<<"$names" || fail "no display server among the run's processes: $names"
grep -q dbus-daemon <<<"$names" || fail "no session bus among the run's processes: $names"
grep -q "$bin" <<<"$names" || fail "the program is not among the run's processes: $names"

kill -INT -- "-$pid"
status=""
for _ in $(seq 1 300); do
  if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    status=$?
    break
  fi
  sleep 0.1
done
[ -n "$status" ] || fail "the run did not end within 30 s of Ctrl-C"
pid=""
[ "$status" = 130 ] || [ "$status" = 0 ] || fail "exit status $status after Ctrl-C"
if grep -v '^run: ' "$work/err" | grep -qiE 'fail|error|killed|signal'; then
  fail "an error was printed"
fi

left=""
for _ in $(seq 1 50); do
  left=""
  for p in $procs; do
    stat="$(cat "/proc/${p%%:*}/stat" 2>/dev/null)" || continue
    rest="${stat##*) }"
    set -- $rest
    [ "${20}" = "${p#*:}" ] && left+=" ${p%%:*}($(tr '\0' ' ' <"/proc/${p%%:*}/cmdline" | cut -c1-60))"
  done
  [ -z "$left" ] && break
  sleep 0.1
done
[ -z "$left" ] || fail "processes left behind:$left"
echo "Ctrl-C ended the run with status $status; none of its $(wc -w <<<"$procs") processes is left:"
echo "$names"
