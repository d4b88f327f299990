#!/usr/bin/python3
"""The whole user flow through the real window onto a virtual stick, and the
stick boots.

Runs inside `xvfb-run -a dbus-run-session` as root (see run.sh):
  * a local HTTPS release server (throw-away CA trusted through
    SSL_CERT_FILE) publishes the test installer as the newest of three
    releases; the second newest has no legacy BIOS boot code;
  * a 16 GiB sparse loop device is the stick (WREN_USB_ALLOW_VHD=1);
  * WebKitWebDriver drives the program's own window; the system's erase
    question is answered through the accessibility tree (AT-SPI);
  * after each preparation the stick's image boots in QEMU under SeaBIOS and
    under OVMF, read-only, until the test installer's GRUB prints its marker
    (with KVM only where a probe boot with it works, else TCG).

Usage: flow.py REPO_ROOT WREN_USB_BINARY ARTEFACT_DIR
Exit status 0 when every check passed, 77 when the machine cannot run it
(the reason is printed), 1 otherwise.
"""

import http.server
import json
import hashlib
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

from loop_stick import Failure, LoopStick, check, check_labels
from qemu_boot import boot_failures

SKIP = 77
STICK_NAME = "wren-e2e-stick.img"
T0 = time.monotonic()
TIMES = []  # (part, seconds)


def log(msg):
    print(f"[{time.monotonic() - T0:7.1f}s] {msg}", flush=True)


def log_failure(e, wd, shot=None):
    """Logs why a flow failed and, when the window is still driven, what its
    page said then (and saves a screenshot to `shot`, if given)."""
    log(f"FAILED: {type(e).__name__}: {e}")
    if wd and wd.sid:
        try:
            if shot:
                wd.shot(shot)
            log("page text at failure:\n" + str(wd.text())[:1500])
        except Exception:
            pass


def run(*argv, **kw):
    kw.setdefault("check", True)
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(list(argv), **kw)


class timed:
    """Adds the time a part of the flow took to TIMES."""

    def __init__(self, part):
        self.part = part

    def __enter__(self):
        self.start = time.monotonic()
        log(f"-- {self.part}")

    def __exit__(self, *exc):
        TIMES.append((self.part, time.monotonic() - self.start))


def wait_for(what, fn, timeout, interval=0.25):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            v = fn()
            if v:
                return v
        except Failure:
            raise
        except Exception as e:  # the window may be between two screens
            last = e
        time.sleep(interval)
    raise Failure(f"timed out after {timeout}s waiting for {what}" + (f" (last error: {last})" if last else ""))


# --------------------------------------------------------------- fixtures


def make_images(repo, work):
    """Three releases, newest first: 2.1 and 1.9 with BIOS boot code, 2.0 without."""
    maker = os.path.join(repo, "tests", "fixtures", "make_installer_iso.sh")
    out = []
    for version, bios in (("2.1-e2e", True), ("2.0-e2e-uefi", False), ("1.9-e2e", True)):
        path = os.path.join(work, "srv", f"wren-{version}.iso")
        args = ["bash", maker, path, "--version", version] + ([] if bios else ["--no-bios"])
        run(*args)
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        out.append({"version": version, "file": os.path.basename(path), "sha256": digest,
                    "size": os.path.getsize(path), "bios": bios})
    return out


def make_ca(work):
    """A throw-away certificate authority and a server certificate for 127.0.0.1."""
    d = os.path.join(work, "ca")
    os.makedirs(d)
    p = lambda n: os.path.join(d, n)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"),
        "-days", "2", "-subj", "/CN=Wren USB end-to-end test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("srv.key"), "-out", p("srv.csr"),
        "-subj", "/CN=127.0.0.1")
    with open(p("ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
        "-CAcreateserial", "-out", p("srv.pem"), "-days", "2", "-extfile", p("ext.cnf"))
    return p("ca.pem"), p("srv.pem"), p("srv.key")


class ReleaseServer:
    """HTTPS on 127.0.0.1 serving /installer/latest.json, /installer/releases.json
    and the images."""

    def __init__(self, work, releases, cert, key):
        srv = os.path.join(work, "srv")
        self.requests = []
        outer = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=srv, **kw)

            def log_message(self, fmt, *args):
                outer.requests.append(self.path)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.base = f"https://127.0.0.1:{self.httpd.server_address[1]}"
        entries = [{"version": r["version"], "url": f"{self.base}/{r['file']}", "sha256": r["sha256"],
                    "size": r["size"], "date": f"2026-12-{15 - i:02d}"} for i, r in enumerate(releases)]
        os.makedirs(os.path.join(srv, "installer"), exist_ok=True)
        with open(os.path.join(srv, "installer", "latest.json"), "w") as f:
            json.dump(entries[0], f)
        with open(os.path.join(srv, "installer", "releases.json"), "w") as f:
            json.dump({"releases": entries}, f)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()


# ----------------------------------------------------------------- the stick


def with_data_partition(stick, work, fn):
    """Mounts the stick's WREN partition (exFAT) with the FUSE driver, runs fn(root)."""
    mnt = os.path.join(work, "wren-mnt")
    os.makedirs(mnt, exist_ok=True)
    node = stick.partition_node(2)
    tool = "mount.exfat-fuse" if shutil.which("mount.exfat-fuse") else "mount"
    run(tool, node, mnt) if tool != "mount" else run("mount", "-t", "exfat", node, mnt)
    try:
        return fn(mnt)
    finally:
        run("umount", mnt, check=False)


# ---------------------------------------------------------------- QEMU boots


def expect_boots(image, artefacts, tag, bios=True):
    wrong = boot_failures(image, artefacts, tag, bios=bios, log=log)
    check(not wrong, "; ".join(wrong))


# -------------------------------------------------------- WebDriver client


class WebDriver:
    def __init__(self, artefacts, env):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"], env=env,
                                     stdout=open(os.path.join(artefacts, "webdriver.log"), "wb"),
                                     stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_for("WebKitWebDriver", lambda: self._call("GET", "/status").get("ready"), 20)
        self.sid = None

    def _call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise Failure(f"WebDriver {method} {path}: {e.code} {e.read()[:400]!r}")
        except (TimeoutError, urllib.error.URLError) as e:
            # Not a Failure: a wait may go on past a driver that is starting.
            raise ConnectionError(f"WebDriver {method} {path}: {e}")

    def s(self, method, path, body=None, timeout=60):
        return self._call(method, f"/session/{self.sid}{path}", body, timeout)

    def start(self, binary):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        self.sid = self._call("POST", "/session", caps, timeout=120)["sessionId"]

    def quit(self):
        try:
            if self.sid:
                self._call("DELETE", f"/session/{self.sid}", timeout=20)
        except Exception:
            pass
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()

    def find(self, xpath):
        els = self.s("POST", "/elements", {"using": "xpath", "value": xpath})
        return [list(e.values())[0] for e in els]

    def one(self, what, xpath, timeout=30):
        return wait_for(what, lambda: (self.find(xpath) or [None])[0], timeout)

    def click(self, what, xpath, timeout=30):
        # The drive poll redraws the screen every 2 s: an element found just
        # before a redraw is stale by the click, so find it again.
        def attempt():
            el = (self.find(xpath) or [None])[0]
            if el is None:
                return False
            try:
                self.s("POST", f"/element/{el}/click", {})
            except Failure as e:
                if "stale element" in str(e):
                    return False
                raise
            return True

        wait_for(what, attempt, timeout)
        log(f"clicked {what}")

    def js(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def js_async(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=120)

    def text(self):
        return self.js("return document.body.innerText;")

    def heading(self):
        return self.js("const h = document.querySelector('#main h1'); return h ? h.textContent : '';")

    def shot(self, path):
        # WebKitWebDriver's own screenshot waits for a rendering update that
        # an idle page under Xvfb may never make; the X screen is read
        # instead, which also shows the window as the user sees it.
        time.sleep(0.5)  # the screen's fade-in
        screen_shot(path)


def button(text):
    return f"//button[not(@disabled)][contains(normalize-space(.), '{text}')]"


def label(text):
    return f"//label[contains(normalize-space(.), '{text}')]"


# ------------------------------------------------- the system's erase question


def answer_question(answer, artefacts, shot_name, timeout=30):
    """Finds the program's question dialog in the accessibility tree and presses
    the button labelled `answer`."""
    import pyatspi

    def find_button():
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is None:
                continue
            b = pyatspi.findDescendant(
                app, lambda n: n is not None and n.getRoleName() == "push button" and n.name == answer)
            if b is not None:
                return b
        return None

    b = wait_for(f"the '{answer}' button of the question dialog", find_button, timeout, interval=0.5)
    screen_shot(os.path.join(artefacts, shot_name))
    action = b.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    action.doAction(names.index("click") if "click" in names else 0)
    log(f"answered the question with {answer!r} through AT-SPI")


def screen_shot(path):
    """The whole virtual screen (the dialog is not part of the web view)."""
    try:
        import gi
        gi.require_version("Gdk", "3.0")
        from gi.repository import Gdk
        root = Gdk.get_default_root_window()
        pb = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
        pb.savev(path, "png", [], [])
        log(f"screenshot {os.path.basename(path)} (whole screen)")
    except Exception as e:  # a missing screenshot is not a failed flow
        log(f"could not take the screen shot {path}: {e}")


# ------------------------------------------------------------------ the flow


def wait_done(wd, timeout=900):
    def state():
        t = wd.text()
        if "Your stick is ready" in t:
            return "done"
        if "That didn't work" in wd.heading():
            raise Failure("the preparation failed: " + t[:800])
        return None

    return wait_for("the done screen", state, timeout, interval=1)


def choose_stick(wd, wren):
    """On the drives screen: the loop stick is listed; select it and continue."""
    row = label(STICK_NAME)
    wd.one("the loop stick in the drive list", row + ("[contains(., 'Wren stick')]" if wren else ""), 60)
    wd.click("the loop stick", row)
    wd.click("Continue", button("Continue"))
    wait_for("the confirm screen", lambda: "Update this Wren stick" in wd.heading() or wd.heading().startswith("Erase"), 20)


def system_disks():
    """The block devices the running system lives on, from the mount table."""
    out = set()
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            point, source = fields[4], fields[fields.index("-") + 2]
            if point in ("/", "/boot", "/boot/efi", "/usr") and source.startswith("/dev/"):
                out.add(os.path.basename(os.path.realpath(source)))
    return out


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    repo, binary, artefacts = sys.argv[1:]
    binary = os.path.realpath(binary)
    os.makedirs(artefacts, exist_ok=True)
    for name in os.listdir(artefacts):
        if name.endswith((".png", ".log")):
            os.remove(os.path.join(artefacts, name))
    if os.geteuid() != 0:
        print("SKIP: the flow prepares a loop device and must run as root")
        return SKIP
    if not os.path.exists("/dev/loop-control"):
        print("SKIP: this machine has no loop devices (/dev/loop-control is missing)")
        return SKIP
    for tool in ("WebKitWebDriver", "qemu-system-x86_64", "losetup", "openssl", "xorriso"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed (bash scripts/setup.sh installs it)")
            return SKIP

    # A time-out's SIGTERM still runs the clean-up below (loop device, server).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    work = tempfile.mkdtemp(prefix="wren-e2e-")
    stick = server = wd = None
    try:
        with timed("fixtures: images, CA, release server, stick"):
            os.makedirs(os.path.join(work, "srv"))
            releases = make_images(repo, work)
            ca, cert, key = make_ca(work)
            server = ReleaseServer(work, releases, cert, key)
            stick = LoopStick(os.path.join(work, STICK_NAME))
            stick.attach()

        env = dict(os.environ)
        env.update({
            "WREN_USB_MANIFEST": f"{server.base}/installer/latest.json",
            "WREN_USB_RELEASES": f"{server.base}/installer/releases.json",
            "WREN_USB_CACHE": os.path.join(work, "cache"),
            "WREN_USB_ALLOW_VHD": "1",
            "SSL_CERT_FILE": ca,
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
        })
        env.pop("NO_AT_BRIDGE", None)
        # The accessibility bus and registry are started by D-Bus activation
        # on this session when the window first asks for them.

        with timed("window start"):
            wd = WebDriver(artefacts, env)
            wd.start(binary)
            wait_for("the release screen", lambda: "Get the installer" in wd.heading(), 60)
            wd.one("the latest release", f"//*[contains(., 'Wren Local {releases[0]['version']}')]", 30)
            wd.shot(os.path.join(artefacts, "01-release.png"))

        with timed("download"):
            wd.js("window.__wrenBytes = 0; window.wren.runtime.on('bytes', () => { window.__wrenBytes++; });")
            wd.click("Download and continue", button("Download and continue"))
            wait_for("the drives screen", lambda: "Choose the USB stick" in wd.heading(), 120)
            n = wd.js("return window.__wrenBytes;")
            check(n and n > 0, "no \"bytes\" event reached the page during the download")
            log(f"{n} \"bytes\" events seen on the page")
            check(any(p.endswith(releases[0]["file"]) for p in server.requests), "the image was not downloaded")

        with timed("drives screen"):
            wd.one("the loop stick in the drive list", label(STICK_NAME), 60)
            listed = wd.js_async("const done = arguments[arguments.length - 1];"
                                 "window.wren.app.Drives(true).then(done, (e) => done('error: ' + e));")
            check(isinstance(listed, list), f"Drives(true) failed: {listed}")
            devices = {os.path.basename(d.get("device", "")) for d in listed}
            own = system_disks()
            check(not (devices & own), f"the machine's own disk is offered: {devices & own}")
            check(os.path.basename(stick.dev) in devices, f"{stick.dev} is not in the listing {devices}")
            wd.shot(os.path.join(artefacts, "02-drives.png"))

        with timed("fresh preparation"):
            choose_stick(wd, wren=False)
            wd.shot(os.path.join(artefacts, "03-confirm.png"))
            wd.click("the acknowledgement", label("I have copied everything"))
            wd.click("Erase and create the stick", button("Erase and create the stick"))
            answer_question("Erase", artefacts, "04-erase-question.png")
            wait_for("the run screen", lambda: "Don't unplug the stick" in wd.text() or "Your stick is ready" in wd.text(), 60)
            wd.shot(os.path.join(artefacts, "05-run.png"))
            wait_done(wd)
            wd.shot(os.path.join(artefacts, "06-done.png"))
            check(not stick.attached(), "the stick was not ejected (its loop device is still attached)")
            stick.dev = None

        with timed("boot after fresh (OVMF, SeaBIOS)"):
            expect_boots(stick.file, artefacts, "fresh")

        with timed("update preparation"):
            stick.attach()
            stick.plug_in()
            check_labels(stick, "the fresh preparation")
            with_data_partition(stick, work, lambda root: open(os.path.join(root, "keep-me.txt"), "w").write("oven backup\n"))
            wd.click("Prepare another stick", button("Prepare another stick"))
            wait_for("the drives screen", lambda: "Choose the USB stick" in wd.heading(), 30)
            choose_stick(wd, wren=True)
            wd.click("Update the installer", label("Update the installer"))
            wd.shot(os.path.join(artefacts, "07-confirm-update.png"))
            wd.click("Update the stick", button("Update the stick"))
            wait_done(wd)
            wd.shot(os.path.join(artefacts, "08-done-update.png"))
            check(not stick.attached(), "the stick was not ejected after the update")
            stick.dev = None
            stick.attach()
            stick.plug_in()
            check_labels(stick, "the update")
            kept = with_data_partition(stick, work, lambda root: open(os.path.join(root, "keep-me.txt")).read())
            check(kept == "oven backup\n", f"the file on WREN changed: {kept!r}")
            stick.detach()

        with timed("boot after update (OVMF, SeaBIOS)"):
            expect_boots(stick.file, artefacts, "update")

        with timed("fresh preparation from an image without BIOS boot code"):
            stick.attach()
            stick.plug_in()
            wd.click("Prepare another stick", button("Prepare another stick"))
            wait_for("the drives screen", lambda: "Choose the USB stick" in wd.heading(), 30)
            wd.click("Back", button("Back"))
            wait_for("the release screen", lambda: "Get the installer" in wd.heading(), 30)
            if not wd.find("//details[@open]"):
                wd.click("Older versions", "//summary[contains(., 'Older versions')]")
            wd.click(releases[1]["version"], label(f"Wren Local {releases[1]['version']}"))
            wd.click("Download and continue", button(f"Download {releases[1]['version']} and continue"))
            wait_for("the drives screen", lambda: "Choose the USB stick" in wd.heading(), 120)
            choose_stick(wd, wren=True)
            wd.click("Erase and start fresh", label("Erase and start fresh"))
            wd.click("the acknowledgement", label("I have copied everything"))
            check("UEFI only" in wd.text(), "the confirm screen does not say the image is UEFI only")
            wd.shot(os.path.join(artefacts, "09-confirm-uefi-only.png"))
            wd.click("Erase and create the stick", button("Erase and create the stick"))
            answer_question("Erase", artefacts, "10-erase-question-again.png")
            wait_done(wd)
            wd.shot(os.path.join(artefacts, "11-done-uefi-only.png"))
            stick.dev = None

        with timed("boot without BIOS boot code (OVMF boots, SeaBIOS does not)"):
            expect_boots(stick.file, artefacts, "uefi-only", bios=False)
    except Exception as e:  # every way a check or a tool fails ends the same
        log_failure(e, wd, os.path.join(artefacts, "failure.png"))
        return 1
    finally:
        if wd:
            wd.quit()
        if stick:
            stick.detach()
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
        for part, secs in TIMES:
            print(f"time: {secs:7.1f}s  {part}")
    print("e2e: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
