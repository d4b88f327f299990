"""A sparse image file attached as a loop device with its partitions, for
looking at a stick's image from outside the program; and the checks of its
two file systems. Shared by the end-to-end flow and the VM lane."""

import os
import subprocess
import time


class Failure(Exception):
    pass


def check(cond, msg):
    if not cond:
        raise Failure(msg)


def run(*argv, **kw):
    kw.setdefault("check", True)
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    return subprocess.run(list(argv), **kw)


def log(msg):
    print(msg, flush=True)


def wait_for(what, fn, timeout, interval=0.25):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if fn():
            return True
        time.sleep(interval)
    raise Failure(f"timed out after {timeout}s waiting for {what}")


class LoopStick:
    """A sparse image file as the stick, attached as a loop device. Only a loop
    device whose backing file is ours is ever touched."""

    def __init__(self, file, size=16 << 30, read_only=False):
        self.file = file
        if not os.path.exists(file):
            with open(self.file, "wb") as f:
                f.truncate(size)
        self.read_only = read_only
        self.dev = None

    def _backing(self, dev):
        try:
            with open(f"/sys/block/{os.path.basename(dev)}/loop/backing_file") as f:
                return f.read().strip()
        except OSError:
            return None

    def attach(self):
        check(self.dev is None or not self.attached(), "the stick is attached already")
        self.dev = run("losetup", "--find", "--show", "--partscan", *(["--read-only"] if self.read_only else []),
                       self.file).stdout.decode().strip()
        check(self._backing(self.dev) == os.path.realpath(self.file),
              f"{self.dev} is not backed by our own file")
        log(f"stick attached as {self.dev}")
        return self.dev

    def attached(self):
        return self.dev is not None and self._backing(self.dev) == os.path.realpath(self.file)

    def detach(self):
        if self.attached():
            run("losetup", "-d", self.dev, check=False)
        self.dev = None

    def plug_in(self):
        """What udev does on a desktop when a stick comes: the partitions'
        device nodes."""
        for n in (1, 2):
            self.partition_node(n)

    def partition_node(self, n):
        """/dev/loopXpN, made from sysfs where no udev runs."""
        name = f"{os.path.basename(self.dev)}p{n}"
        node = f"/dev/{name}"
        sysdev = f"/sys/block/{os.path.basename(self.dev)}/{name}/dev"
        # The partition scan of an attach may come late or not at all (no
        # udev here): ask the kernel for the partitions again meanwhile.
        def scanned():
            if not os.path.exists(sysdev):
                run("partx", "-a", self.dev, check=False)
            return os.path.exists(sysdev)

        wait_for(f"{name} in sysfs", scanned, 20, interval=1)
        with open(sysdev) as f:
            major, minor = (int(x) for x in f.read().strip().split(":"))
        want = os.makedev(major, minor)
        try:
            st = os.stat(node)
            if st.st_rdev == want:
                return node
            os.remove(node)  # a node left from an earlier attach
        except FileNotFoundError:
            pass
        os.mknod(node, 0o600 | 0o060000, want)
        return node


def check_labels(stick, when):
    """Both partitions carry their labels and file systems, read from outside."""
    for n, label, fstype in ((1, "WRENBOOT", "vfat"), (2, "WREN", "exfat")):
        out = run("blkid", "-p", "-o", "export", stick.partition_node(n), check=False).stdout.decode()
        got = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        check(got.get("LABEL") == label and got.get("TYPE") == fstype,
              f"after {when}, partition {n} reads {got} instead of {label} ({fstype})")


