#!/usr/bin/env bash
# Sets up the machine, builds, and runs Wren USB with the given arguments.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
bash scripts/build.sh >/dev/null
exec build/src/wren-usb "$@"
