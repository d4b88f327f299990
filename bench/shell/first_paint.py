"""Start-to-first-paint of the window, for bench_window.mjs.

    first_paint.py RUNS PROGRAM BARE_WEBVIEW_PY

Starts, RUNS times and taking turns so that all see the same machine load,
the program and two bare WebKitGTK windows (bare_webview.py): "page", whose
window and view have the program's background colour so that only its page
counts, and "blank", whose view keeps WebKit's white background and so
counts as painted before its page has committed (the old baseline). Every
few milliseconds it reads the (virtual) screen through GDK until something
shows that is neither the bare screen (black) nor the background colour
#08090B: the first paint. Prints {"times": {name: [ms...]}, "steps": {name:
{step: [ms...]}}}: the steps are each start's trace (WREN_USB_TRACE: the
shell's steps, the first bridge calls, the page's own timings of its files,
fonts and paints) and the screen's first paint, in milliseconds from the
start of the process. FIRST_PAINT_SHOTS=DIR keeps screenshots of each first
paint and of the screen a second later."""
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


def painted(root, w, h, shot=None):
    pb = Gdk.pixbuf_get_from_window(root, 0, 0, w, h)
    if pb is None:
        return False
    if shot is not None:
        shot.append(pb)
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
    runs, program, bare = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    # FIRST_PAINT_SHOTS=DIR keeps each start's first painted screen and the
    # screen a second later, to see what the first paint was.
    shots = os.environ.get("FIRST_PAINT_SHOTS")
    commands = {
        "ours": [program],
        "bare page": [sys.executable, bare, "page"],
        "bare blank": [sys.executable, bare, "blank"],
    }
    Gdk.init([])
    root = Gdk.get_default_root_window()
    # The window opens at the screen's top left corner (no window manager).
    w, h = 1040, 760
    times = {name: [] for name in commands}
    steps = {name: {} for name in commands}
    for _ in range(runs):
        for name, argv in commands.items():
            while painted(root, w, h):  # the previous window must be gone
                time.sleep(0.01)
            env = dict(os.environ, WREN_USB_TRACE="1")
            with tempfile.TemporaryFile("w+") as err:
                wall0, t0 = time.time() * 1000, time.monotonic()
                child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err, env=env)
                frames = [] if shots else None
                while not painted(root, w, h, frames) and time.monotonic() - t0 < 20:
                    time.sleep(0.005)
                    if frames:
                        frames.clear()
                ms = (time.monotonic() - t0) * 1000
                times[name].append(ms)
                time.sleep(1)  # the page's timings come once it has loaded
                if shots and frames:
                    # What the first paint showed, and the screen a second later.
                    stem = os.path.join(shots, f"{name.replace(' ', '-')}-{len(times[name])}")
                    frames[-1].savev(stem + "-first.png", "png", [], [])
                    Gdk.pixbuf_get_from_window(root, 0, 0, w, h).savev(stem + "-later.png", "png", [], [])
                child.terminate()
                child.wait()
                err.seek(0)
                for step, at in read_trace(err.read(), wall0) + [("screen paint", ms)]:
                    steps[name].setdefault(step, []).append(at)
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
        for name, at in page.get("marks", []):
            if at:
                out.append((f"page mark {name}", at - wall0))
    return out


if __name__ == "__main__":
    main()
