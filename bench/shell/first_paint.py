"""Start-to-first-paint of the window, for bench_window.mjs.

    first_paint.py RUNS COMMAND...

Starts each command (a program path, or a .py file run by this Python) RUNS
times, taking turns so that both see the same machine load, on the current (virtual) display and, every
few milliseconds, reads the screen through GDK until something shows that is
neither the bare screen (black) nor the window's background colour #08090B:
the page's first paint. Prints {"times": [[ms...] per command], "steps":
{step: [ms...]}}: the steps are the program's start-up trace (WREN_USB_TRACE:
the shell's steps, the first bridge calls, the page's own timings of its
files, fonts and paints), in milliseconds from the program's start, for the
first command."""
import json
import os
import subprocess
import sys
import tempfile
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
    steps = {}
    for _ in range(runs):
        for i, cmd in enumerate(commands):
            argv = [sys.executable, cmd] if cmd.endswith(".py") else [cmd]
            while painted(root, w, h):  # the previous window must be gone
                time.sleep(0.01)
            env = dict(os.environ)
            if i == 0:
                env["WREN_USB_TRACE"] = "1"
            with tempfile.TemporaryFile("w+") as err:
                wall0, t0 = time.time() * 1000, time.monotonic()
                child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err, env=env)
                while not painted(root, w, h) and time.monotonic() - t0 < 20:
                    time.sleep(0.005)
                times[i].append((time.monotonic() - t0) * 1000)
                if i == 0:
                    time.sleep(1)  # the page's timings come once it has loaded
                child.terminate()
                child.wait()
                if i == 0:
                    err.seek(0)
                    for step, ms in read_trace(err.read(), wall0):
                        steps.setdefault(step, []).append(ms)
    print(json.dumps({"times": times, "steps": steps}))


def read_trace(text, wall0):
    """(step, ms from the start) from the program's wren-trace lines."""
    out = []
    for line in text.splitlines():
        if not line.startswith("wren-trace "):
            continue
        _, step, value = line.split(" ", 2)
        if step != "page":
            if step.startswith("call-") and any(s == step for s, _ in out):
                continue  # the first call of each method
            out.append((step, float(value) - wall0))
            continue
        page = json.loads(json.loads(value)) if value.startswith('"') else json.loads(value)
        for key in ("html", "interactive", "dom"):
            if page.get(key):
                out.append((f"page {key}", page[key] - wall0))
        for name, _start, end in page.get("resources", []):
            if end:
                out.append((f"file {name}", end - wall0))
        for name, at in page.get("paints", []):
            if at:
                out.append((f"page {name}", at - wall0))
    return out


if __name__ == "__main__":
    main()
