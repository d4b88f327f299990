#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test (ctest arguments may be
# added, e.g. -L iso to run one subject).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j2 "$@"
