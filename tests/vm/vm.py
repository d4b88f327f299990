"""A small virtual machine for running the program's own code on a stock
Debian kernel, with the stick attached as a USB mass-storage device.

* The kernel: the current linux-image-6.1.0-N-amd64 that linux-image-amd64
  depends on, fetched with `apt-get download` and unpacked with `dpkg -x`
  into a folder of the build tree (never installed), its module index made
  with `depmod -b`; QEMU boots the uncompressed vmlinux (PVH) taken out of
  the package's vmlinuz.
* The initramfs, built for every run: busybox, the test driver and the
  tools the backend calls with their libraries (from ldd), the module
  subtree that the scenario needs with a fresh modules.dep, and the
  scenario's script as /init.
* The payload (installer images) on a read-only virtio disk (ext2).
* Results: serial-console lines; the guest's exit status through
  isa-debug-exit (QEMU exits with 2 x status + 1); QMP events (the tray
  opening when the guest ejects the medium).
"""

import json
import os
import re
import shutil
import socket
import stat
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MARK = "WREN-VM"  # guest lines meant for the host start with this


class VmError(Exception):
    pass


def run(*argv, **kw):
    kw.setdefault("check", True)
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    try:
        return subprocess.run(list(argv), **kw)
    except subprocess.CalledProcessError as e:
        raise VmError(f"{' '.join(argv)} failed: {(e.stderr or b'').decode(errors='replace')[-600:]}")


# ------------------------------------------------------------------ kernel


def kernel_package():
    """The versioned kernel package that linux-image-amd64 stands for."""
    def resolve():
        out = run("apt-cache", "depends", "linux-image-amd64", check=False).stdout.decode()
        m = re.search(r"Depends:\s+(linux-image-[0-9][^\s]*-amd64)\b", out)
        return m.group(1) if m else None

    pkg = resolve()
    if pkg is None:  # a machine whose package lists were never fetched
        run("apt-get", "-o", "DPkg::Lock::Timeout=600", "update", "-qq")
        pkg = resolve()
    if pkg is None:
        raise VmError("apt-cache does not know linux-image-amd64")
    return pkg


def extract_vmlinux(vmlinuz, out):
    """The uncompressed kernel inside a bzImage: the first xz or zstd stream
    that unpacks to an ELF file (what the kernel tree's extract-vmlinux does)."""
    import lzma
    data = open(vmlinuz, "rb").read()
    for magic, unpack in ((b"\xfd7zXZ\x00", lambda b: lzma.LZMADecompressor().decompress(b)),
                          (b"\x28\xb5\x2f\xfd", None)):
        pos = data.find(magic)
        while pos >= 0:
            try:
                if unpack is None:
                    raw = run("zstd", "-dc", input=data[pos:], check=False).stdout
                else:
                    raw = unpack(data[pos:])
            except lzma.LZMAError:
                raw = b""
            if raw.startswith(b"\x7fELF"):
                with open(out + ".tmp", "wb") as f:
                    f.write(raw)
                os.replace(out + ".tmp", out)
                return
            pos = data.find(magic, pos + 1)
    raise VmError(f"no compressed ELF kernel found in {vmlinuz}")


def unpack_package(package, root):
    """`apt-get download` of a Debian package, unpacked with `dpkg -x` into
    `root` (never installed)."""
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    dl = root + ".download"
    shutil.rmtree(dl, ignore_errors=True)
    os.makedirs(dl)
    os.chmod(dl, 0o777)  # apt's download user writes here
    run("apt-get", "-o", "DPkg::Lock::Timeout=600", "download", package, cwd=dl)
    deb = [f for f in os.listdir(dl) if f.endswith(".deb")]
    if len(deb) != 1:
        raise VmError(f"apt-get download left {deb} in {dl}")
    run("dpkg", "-x", os.path.join(dl, deb[0]), root)
    shutil.rmtree(dl)


def guest_tool(cache, package, path):
    """A program that only the guest needs, from its Debian package unpacked
    into `cache` once; returns its path."""
    root = os.path.join(cache, package)
    if not os.path.exists(os.path.join(root, ".ready")):
        unpack_package(package, root)
        open(os.path.join(root, ".ready"), "w").close()
    return os.path.join(root, path.lstrip("/"))


class Kernel:
    """The unpacked kernel package in `cache`, made once and kept."""

    def __init__(self, cache):
        self.cache = cache
        self.package = kernel_package()
        self.root = os.path.join(cache, self.package)
        self.version = self.package[len("linux-image-"):]
        self.vmlinux = os.path.join(self.root, "vmlinux")
        self.modules = os.path.join(self.root, "lib", "modules", self.version)
        if not os.path.exists(os.path.join(self.root, ".ready")):
            self._fetch()

    def _fetch(self):
        unpack_package(self.package, self.root)
        run("depmod", "-b", self.root, self.version)
        extract_vmlinux(os.path.join(self.root, "boot", f"vmlinuz-{self.version}"), self.vmlinux)
        open(os.path.join(self.root, ".ready"), "w").close()

    def module_files(self, names):
        """The module files (relative to the module folder) of `names` and of
        every module they depend on."""
        out = []
        for name in names:
            lines = run("modprobe", "-d", self.root, "-S", self.version, "--show-depends", name,
                        check=False).stdout.decode()
            for line in lines.splitlines():
                parts = line.split()
                if parts and parts[0] == "insmod":
                    rel = os.path.relpath(parts[1], self.modules)
                    if rel not in out:
                        out.append(rel)
        return out


# -------------------------------------------------------------- initramfs


def _cpio_newc(root, out):
    """Writes the tree at `root` as an uncompressed newc cpio archive (no
    cpio tool needed; the kernel unpacks it without decompressing)."""
    ino = 1

    def header(name, st, size, nlink):
        nonlocal ino
        ino += 1
        fields = [ino, st.st_mode, 0, 0, nlink, 0, size, 0, 0, 0, 0, len(name) + 1, 0]
        return b"070701" + b"".join(f"{v:08x}".encode() for v in fields) + name + b"\0"

    def pad(f):
        f.write(b"\0" * (-f.tell() % 4))

    with open(out, "wb") as f:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(dirnames + filenames):
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).encode()
                st = os.lstat(path)
                if stat.S_ISLNK(st.st_mode):
                    data = os.readlink(path).encode()
                elif stat.S_ISREG(st.st_mode):
                    with open(path, "rb") as src:
                        data = src.read()
                else:
                    data = b""
                f.write(header(rel, st, len(data), 2 if stat.S_ISDIR(st.st_mode) else 1))
                pad(f)
                f.write(data)
                pad(f)
        f.write(header(b"TRAILER!!!", os.stat(root), 0, 1))
        pad(f)


def _libraries(binary):
    out = []
    for line in run("ldd", binary, check=False).stdout.decode().splitlines():
        m = re.search(r"(/\S+) \(0x", line)
        if m:
            out.append(m.group(1))
    return out


class Initramfs:
    """The guest's root file system, built in `dir`."""

    def __init__(self, dir, kernel):
        self.dir = dir
        self.kernel = kernel
        shutil.rmtree(dir, ignore_errors=True)
        for d in ("bin", "sbin", "usr/bin", "usr/sbin", "etc", "proc", "sys", "dev", "run", "tmp", "payload", "mnt"):
            os.makedirs(os.path.join(dir, d))
        self.add_file("/bin/busybox", "bin/busybox")

    def add_file(self, src, dest=None, mode=None):
        dest = os.path.join(self.dir, (dest or src).lstrip("/"))
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        if not os.path.exists(dest):
            shutil.copy2(os.path.realpath(src), dest)
        if mode is not None:
            os.chmod(dest, mode)
        return dest

    def add_text(self, dest, text, mode=0o755):
        path = os.path.join(self.dir, dest.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def add_program(self, src, dest=None):
        """A dynamically linked program with its libraries, at `dest` (by
        default its own path)."""
        path = shutil.which(src) or src
        self.add_file(path, dest or path)
        for lib in _libraries(path):
            self.add_file(lib)

    def add_modules(self, names):
        for rel in self.kernel.module_files(names):
            self.add_file(os.path.join(self.kernel.modules, rel),
                          os.path.join("lib/modules", self.kernel.version, rel))
        for f in ("modules.order", "modules.builtin", "modules.builtin.modinfo"):
            self.add_file(os.path.join(self.kernel.modules, f), os.path.join("lib/modules", self.kernel.version, f))
        run("depmod", "-b", self.dir, self.kernel.version)

    def write(self, out):
        _cpio_newc(self.dir, out)


def ext2_image(path, files, size_mb=None):
    """A read-only payload disk: an ext2 file system holding `files`
    ({name in the image: host path}), hard-linked into a staging folder."""
    stage = path + ".d"
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(stage)
    total = 0
    for name, src in files.items():
        dst = os.path.join(stage, name)
        try:
            os.link(src, dst)
        except OSError:
            shutil.copy2(src, dst)
        total += os.path.getsize(src)
    size_mb = size_mb or (total * 11 // 10 >> 20) + 16
    if os.path.exists(path):
        os.remove(path)
    run("mke2fs", "-q", "-t", "ext2", "-F", "-m", "0", "-d", stage, path, f"{size_mb}M")
    shutil.rmtree(stage)


# -------------------------------------------------------------------- QEMU


class Qmp:
    """QEMU's machine protocol on a Unix socket: commands, and every event
    kept in `events`."""

    def __init__(self, path, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise VmError(f"QEMU's QMP socket {path} did not open")
                time.sleep(0.05)
        self.events = []
        self.replies = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.command("qmp_capabilities")

    def _read(self):
        buf = b""
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self.cond:
                    self.replies.append(None)
                    self.cond.notify_all()
                return
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                if not line.strip():
                    continue
                msg = json.loads(line)
                with self.cond:
                    if "event" in msg:
                        self.events.append(msg)
                    elif "return" in msg or "error" in msg:
                        self.replies.append(msg)
                    self.cond.notify_all()

    def command(self, name, **args):
        with self.cond:
            self.replies.clear()
        self.sock.sendall(json.dumps({"execute": name, "arguments": args}).encode() + b"\n")
        with self.cond:
            if not self.cond.wait_for(lambda: self.replies, 30):
                raise VmError(f"QMP {name}: no reply")
            reply = self.replies.pop(0)
        if reply is None:
            raise VmError(f"QMP {name}: QEMU went away")
        if "error" in reply:
            raise VmError(f"QMP {name}: {reply['error'].get('desc')}")
        return reply["return"]

    def wait_event(self, name, pred=lambda e: True, timeout=30, start=0):
        with self.cond:
            ok = self.cond.wait_for(
                lambda: any(e["event"] == name and pred(e) for e in self.events[start:]), timeout)
        if not ok:
            raise VmError(f"QMP: no {name} event within {timeout} s")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def kvm_works():
    """Whether QEMU can run a guest with KVM here (see tests/e2e)."""
    import sys
    sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
    from qemu_boot import accel
    return accel() == "kvm"


class Vm:
    """One guest run. `args` are QEMU arguments for the stick (and other
    USB devices); `replug` is called with the Qmp client and a function that
    answers the guest on its console when the guest asks for its stick to
    be plugged in again."""

    def __init__(self, kernel, initrd, payload, args, log_path, memory_mb=768, cmdline="", replug=None,
                 on_line=None, accel="tcg", cpus=1):
        self.sock = log_path + ".qmp"
        if os.path.exists(self.sock):
            os.remove(self.sock)
        self.argv = ["qemu-system-x86_64", "-machine", "q35", "-accel", accel, "-cpu", "max", "-m", str(memory_mb),
                     "-smp", str(cpus), "-nodefaults", "-display", "none", "-no-reboot", "-nic", "none",
                     "-serial", "stdio", "-monitor", "none", "-qmp", f"unix:{self.sock},server=on,wait=off",
                     "-kernel", kernel.vmlinux, "-initrd", initrd,
                     "-append", f"console=ttyS0 loglevel=4 panic=-1 rdinit=/init {cmdline}".strip(),
                     "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
                     "-drive", f"file={payload},format=raw,if=virtio,readonly=on",
                     "-device", "qemu-xhci,id=xhci"] + list(args)
        self.log_path = log_path
        self.replug = replug
        self.on_line = on_line
        self.lines = []

    def run(self, timeout):
        """Runs the guest to its end; returns the guest's exit status (the
        value it wrote to isa-debug-exit), or raises VmError."""
        start = time.monotonic()
        log = open(self.log_path, "w")
        log.write(" ".join(self.argv) + "\n")
        log.flush()
        proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

        def answer(text):  # a line on the guest's console
            proc.stdin.write(text.encode() + b"\n")
            proc.stdin.flush()

        self.qmp = None
        try:
            self.qmp = Qmp(self.sock)
            timer = threading.Timer(timeout, proc.kill)
            timer.start()
            try:
                for raw in proc.stdout:
                    line = raw.decode(errors="replace").rstrip("\r\n")
                    log.write(f"[{time.monotonic() - start:6.1f}] {line}\n")
                    log.flush()
                    self.lines.append(line)
                    if self.on_line:
                        self.on_line(line)
                    if line.startswith(f"{MARK} REPLUG") and self.replug:
                        self.replug(self.qmp, answer)
                        log.write(f"[{time.monotonic() - start:6.1f}] (host) stick plugged in again\n")
                proc.wait()
            finally:
                timer.cancel()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            if self.qmp:
                self.qmp.close()
            took = time.monotonic() - start
            log.write(f"(host) QEMU ended with {proc.returncode} after {took:.1f} s\n")
            log.close()
        self.seconds = took
        if took >= timeout:
            raise VmError(f"the guest did not finish within {timeout} s (see {self.log_path})")
        if proc.returncode % 2 != 1:
            raise VmError(f"QEMU ended with {proc.returncode}, not through isa-debug-exit (see {self.log_path})")
        return proc.returncode // 2

    def tray_opened(self):
        return [e for e in self.qmp.events if e["event"] == "DEVICE_TRAY_MOVED" and e["data"].get("tray-open")]
