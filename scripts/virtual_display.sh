#!/usr/bin/env bash
# Runs inside the virtual display of scripts/run.sh: starts the window,
# saves a screenshot of its first screen, then waits for the program to end
# (Ctrl-C ends it).
set -uo pipefail
bin="$1" shot="$2"
"$bin" &
pid=$!
trap 'kill "$pid" 2>/dev/null' INT TERM
window=""
for _ in $(seq 1 100); do
  window="$(xwininfo -root -tree 2>/dev/null | awk '/"Wren USB"/ {print $1; exit}')"
  [ -n "$window" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$window" ]; then
  sleep 3  # the page's first screen: fonts loaded, releases asked for
  mkdir -p "$(dirname "$shot")"
  if import -window "$window" "$shot" 2>/dev/null; then
    echo "run: screenshot of the first screen: $shot" >&2
  else
    echo "run: the screenshot failed" >&2
  fi
else
  echo "run: the window did not appear" >&2
fi
wait "$pid"
