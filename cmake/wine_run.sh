#!/usr/bin/env bash
# Runs a Windows program of this build under Wine, in the build tree's own
# Wine prefix. The Wine server of that prefix is started (and stopped) by the
# caller of CTest (.ci/run) with --start and --stop.
#   wine-run <program.exe> [args...]      run one program, at most 10 minutes
#   wine-run --start | --stop             start the prefix's server / stop it
set -u
export WINEPREFIX="@CMAKE_BINARY_DIR@/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
# Debian's wine64 package puts no wineserver on PATH.
wineserver=$(command -v wineserver || command -v wineserver64 || echo /usr/lib/wine/wineserver64)
export WINESERVER="$wineserver"
case "${1:-}" in
  --start)
    mkdir -p "$WINEPREFIX"
    # The server and the services wineboot starts live on; none of them may
    # keep the caller's output open, or whoever waits for it never ends.
    # (It fails when the prefix's server already runs, which is as good.)
    "$wineserver" -p </dev/null >/dev/null 2>&1
    timeout 300 "$wine" wineboot --init </dev/null >/dev/null 2>&1
    rc=$?
    exit $rc
    ;;
  --stop)
    "$wineserver" -k </dev/null >/dev/null 2>&1 || true
    exit 0
    ;;
esac
exec timeout -k 10 600 "$wine" "$@"
