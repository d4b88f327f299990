#!/usr/bin/env bash
# Runs a Windows program of this build under Wine, in the build tree's own
# Wine prefix. The Wine server of that prefix is started (and stopped) by the
# caller of CTest (.ci/run) with --start and --stop.
#   wine-run <program.exe> [args...]      run one program, at most 10 minutes
#   wine-run --start | --stop             start the prefix's server / stop it
# Windows programs that open windows need a display: --start gives the
# prefix a virtual one (Xvfb) for all its programs, and --stop ends it.
set -u
export WINEPREFIX="@CMAKE_BINARY_DIR@/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
# Debian's wine64 package puts no wineserver on PATH.
wineserver=$(command -v wineserver || command -v wineserver64 || echo /usr/lib/wine/wineserver64)
export WINESERVER="$wineserver"
display_file="@CMAKE_BINARY_DIR@/wine-display"
# The display that --start made, when it still runs.
if [ -f "$display_file" ]; then
  read -r display_number display_pid <"$display_file" || true
  if [ -n "${display_pid:-}" ] && kill -0 "$display_pid" 2>/dev/null; then
    export DISPLAY=":$display_number"
  fi
fi
case "${1:-}" in
  --start)
    mkdir -p "$WINEPREFIX"
    if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
      # Xvfb picks a free display number and writes it to fd 3.
      number_file=$(mktemp)
      setsid Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$number_file" </dev/null >/dev/null 2>&1 &
      xvfb_pid=$!
      for _ in $(seq 100); do [ -s "$number_file" ] && break; sleep 0.1; done
      display_number=$(tr -d '[:space:]' <"$number_file")
      rm -f "$number_file"
      if [ -n "$display_number" ]; then
        echo "$display_number $xvfb_pid" >"$display_file"
        export DISPLAY=":$display_number"
      fi
    fi
    # The server and the services wineboot starts live on; none of them may
    # keep the caller's output open, or whoever waits for it never ends.
    # (It fails when the prefix's server already runs, which is as good.)
    "$wineserver" -p </dev/null >/dev/null 2>&1
    # The first program of a new server boots the prefix (creating it when
    # needed) and waits for that. An explicit "wineboot --init" here would
    # be a second boot racing the first: it leaves two service managers,
    # the RPC service then never starts, and every later program waits ten
    # seconds for it at start and at exit.
    timeout 300 "$wine" cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
    rc=$?
    exit $rc
    ;;
  --stop)
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    if [ -f "$display_file" ]; then
      read -r _ display_pid <"$display_file" || true
      [ -n "${display_pid:-}" ] && kill "$display_pid" 2>/dev/null
      rm -f "$display_file"
    fi
    exit 0
    ;;
esac
exec timeout -k 10 600 "$wine" "$@"
