#!/usr/bin/python3
"""The program's real window, driven as its user would drive it, in the VM
guest as uid 1000 against the guest's udisks2 (see window_guest.py).

Runs inside `xvfb-run dbus-run-session` as the user. No network: the release
check fails and the page offers "Use an ISO file I already have"; the
system's file chooser is answered through the accessibility tree with the
image in ~/Downloads; the stick (named `STICK_NAME` in the listing) is
erased and prepared through the page's own buttons, and the erase question
is answered through the accessibility tree. Ends when the done screen shows.
With AGENT_MARKER, the preparation starts only once that file exists: the
guest makes it when a password agent is registered for the window's process.

Usage: window_flow.py WREN_USB_BINARY ISO_NAME STICK_NAME ARTEFACT_DIR [AGENT_MARKER]
Prints "time: <seconds>s <part>" lines; exit status 0 when the flow passed.
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from flow import WebDriver, answer_question, button, label, log, log_failure, screen_shot, timed, wait_for, TIMES  # noqa: E402
from loop_stick import Failure, check  # noqa: E402


def choose_file(name, artefacts, timeout=60):
    """Picks `name` in the system's file chooser (opened on ~/Downloads) and
    presses Open, through the accessibility tree."""
    import pyatspi

    def find(pred):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is None:
                continue
            n = pyatspi.findDescendant(app, lambda n: n is not None and pred(n))
            if n is not None:
                return n
        return None

    cell = wait_for(f"{name} in the file chooser",
                    lambda: find(lambda n: n.getRoleName() == "table cell" and n.name == name), timeout, interval=0.5)
    screen_shot(os.path.join(artefacts, "02-file-chooser.png"))
    # Activating the file's row (what a double click does) opens it.
    action = cell.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    check("activate" in names, f"the file chooser's row offers {names}, not activate")
    action.doAction(names.index("activate"))
    log(f"chose {name} in the file chooser through AT-SPI")


_last_progress = [0.0]


def done_or_failed(wd):
    if "That didn't work" in wd.heading():
        raise Failure("the preparation failed: " + wd.text()[:800])
    text = wd.text()
    if time.monotonic() - _last_progress[0] > 30:
        _last_progress[0] = time.monotonic()
        log("run screen: " + " | ".join(line for line in text.split("\n")[3:12] if line.strip()))
    return "Your stick is ready" in text


def main():
    if len(sys.argv) not in (5, 6):
        print(__doc__)
        return 2
    binary, iso_name, stick_name, artefacts = sys.argv[1:5]
    agent_marker = sys.argv[5] if len(sys.argv) == 6 else None
    os.makedirs(artefacts, exist_ok=True)
    env = dict(os.environ)
    env.update({
        # Nothing answers here: the release check fails at once.
        "WREN_USB_MANIFEST": "https://127.0.0.1:9/installer/latest.json",
        "WREN_USB_RELEASES": "https://127.0.0.1:9/installer/releases.json",
        "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
        # No GPU in the guest: paint on the processor, without compositing
        # through the software OpenGL renderer, which costs an emulated
        # processor far more.
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1",
    })
    env.pop("NO_AT_BRIDGE", None)
    wd = None
    try:
        with timed("window start"):
            wd = WebDriver(artefacts, env)
            wd.start(binary)
            wait_for("the release screen", lambda: "Get the installer" in wd.heading(), 240, interval=1)
            reduced = wd.js("return matchMedia('(prefers-reduced-motion: reduce)').matches;")
            log(f"the window is up (prefers-reduced-motion: {'reduce' if reduced else 'no-preference'})")
            wd.shot(os.path.join(artefacts, "01-release.png"))

        with timed("the ISO file"):
            wd.click("Use an ISO file I already have", button("Use an ISO file I already have"), timeout=120)
            choose_file(iso_name, artefacts)
            wait_for("the drives screen", lambda: "Choose the USB stick" in wd.heading(), 240, interval=1)

        with timed("drives screen"):
            row = label(stick_name)
            wd.one("the stick in the drive list", row, 120)
            wd.shot(os.path.join(artefacts, "03-drives.png"))
            wd.click("the stick", row)
            wd.click("Continue", button("Continue"))
            wait_for("the confirm screen", lambda: wd.heading().startswith("Erase"), 60, interval=1)

        with timed("preparation"):
            wd.click("the acknowledgement", label("I have copied everything"))
            wd.shot(os.path.join(artefacts, "04-confirm.png"))
            if agent_marker:
                wait_for("a password agent for the window", lambda: os.path.exists(agent_marker), 120, interval=1)
            wd.click("Erase and create the stick", button("Erase and create the stick"))
            answer_question("Erase", artefacts, "05-erase-question.png", timeout=120)
            # Seldom: every look at the page costs the emulated processor.
            wait_for("the done screen", lambda: done_or_failed(wd), 600, interval=3)
            wd.shot(os.path.join(artefacts, "06-done.png"))
            text = wd.text()
            check("Your stick is ready" in text and "It has been ejected; you can unplug it now." in text,
                  f"the done screen says: {text[:600]}")
            log("done screen: Your stick is ready. It has been ejected; you can unplug it now.")
    except Exception as e:  # every way a check or a tool fails ends the same
        log_failure(e, wd)
        return 1
    finally:
        if wd:
            wd.quit()
        for part, secs in TIMES:
            print(f"time: {secs:7.1f}s  {part}", flush=True)
    print("window flow: passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
