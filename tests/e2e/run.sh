#!/usr/bin/env bash
# Runs the end-to-end flow (flow.py) on a virtual display with its own D-Bus
# session, as the program would run on a desktop.
# Usage: run.sh REPO_ROOT WREN_USB_BINARY ARTEFACT_DIR
set -euo pipefail
for tool in xvfb-run dbus-run-session /usr/bin/python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (bash scripts/setup.sh installs it)"
    exit 77
  fi
done
# The whole flow is bounded: three preparations and six boots take minutes.
exec timeout --kill-after=30 1500 xvfb-run -a -s "-screen 0 1280x900x24" \
  dbus-run-session -- /usr/bin/python3 "$(dirname "$0")/flow.py" "$@"
