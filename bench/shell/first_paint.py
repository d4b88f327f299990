"""Start-to-first-paint of the window, for bench_window.mjs.

    first_paint.py RUNS COMMAND...

Starts each command (a program path, or a .py file run by this Python) RUNS
times, taking turns so that both see the same machine load, on the current (virtual) display and, every
few milliseconds, reads the screen through GDK until something shows that is
neither the bare screen (black) nor the window's background colour #08090B:
the page's first paint. Prints the times in milliseconds as a JSON list per command."""
import json
import os
import subprocess
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

BACKGROUNDS = {(0, 0, 0), (8, 9, 11)}


def painted(root, w, h):
    pb = Gdk.pixbuf_get_from_window(root, 0, 0, w, h)
    if pb is None:
        return False
    data = pb.get_pixels()
    stride, n = pb.get_rowstride(), pb.get_n_channels()
    for y in range(0, h, 16):
        row = y * stride
        for x in range(0, w, 16):
            i = row + x * n
            px = (data[i], data[i + 1], data[i + 2])
            if not any(all(abs(px[k] - b[k]) <= 2 for k in range(3)) for b in BACKGROUNDS):
                return True
    return False


def main():
    runs, commands = int(sys.argv[1]), sys.argv[2:]
    Gdk.init([])
    root = Gdk.get_default_root_window()
    # The window opens at the screen's top left corner (no window manager).
    w, h = 1040, 760
    times = [[] for _ in commands]
    for _ in range(runs):
        for i, cmd in enumerate(commands):
            argv = [sys.executable, cmd] if cmd.endswith(".py") else [cmd]
            while painted(root, w, h):  # the previous window must be gone
                time.sleep(0.01)
            t0 = time.monotonic()
            child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=os.environ)
            while not painted(root, w, h) and time.monotonic() - t0 < 20:
                time.sleep(0.005)
            times[i].append((time.monotonic() - t0) * 1000)
            child.terminate()
            child.wait()
    print(json.dumps(times))


if __name__ == "__main__":
    main()
