#!/usr/bin/env bash
# Sets up the machine, builds the program (only the program: the tests and
# benchmarks are built by scripts/test.sh) and starts Wren USB: the window,
# or with arguments the program with those arguments (the boot-code helper).
# Without a display the window starts on a virtual one (Xvfb); a screenshot
# of its first screen is saved and its path printed. Ctrl-C ends it with
# status 130.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
bash scripts/build.sh wren-usb >/dev/null
bin="$PWD/build/src/wren-usb"
if [ $# -gt 0 ] || [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$bin" "$@"
fi
shot="${WREN_USB_SCREENSHOT:-$PWD/build/first-screen.png}"
echo "run: no display found, so Wren USB starts on a virtual display (Xvfb)" >&2
# Xvfb has no GPU: WebKit draws without its DMA-BUF renderer there.
export WEBKIT_DISABLE_DMABUF_RENDERER=1
exec bash scripts/virtual_display.sh "$shot" "$bin"
