"""The desktop's disk service in the guest: udev, the system bus, polkit and
udisks2, started by hand the way a desktop's init would, so that the test
driver can run as the user (uid 1000) and prepare the stick through udisks2.

The packages the build machine does not have are fetched with
`apt-get download` and unpacked into one folder of the build tree (never
installed); the rest (dbus-daemon, polkitd, the disk tools) come from the
build machine like the other tools of the guest.
"""

import os
import shutil

import vm

# Debian 12's udisks2 and what it needs beyond the build machine's packages.
PACKAGES = ["udisks2", "libudisks2-0", "libblockdev2", "libblockdev-utils2", "libblockdev-part2",
            "libblockdev-part-err2", "libblockdev-fs2", "libblockdev-loop2", "libblockdev-swap2", "libparted2",
            "libparted-fs-resize0", "parted", "udev", "libsystemd-shared", "libatasmart4", "eject"]

# Programs from the build machine the services call or need.
HOST_PROGRAMS = ["dbus-daemon", "dbus-send", "/usr/lib/polkit-1/polkitd", "mount", "umount", "sfdisk", "wipefs",
                 "mkfs.fat", "mkfs.vfat", "mkfs.exfat", "fatlabel", "exfatlabel", "blkid", "md5sum"]
HOST_FILES = ["/usr/share/dbus-1/system.conf", "/usr/share/dbus-1/system.d/org.freedesktop.PolicyKit1.conf"]

USER = "wren"
UID = 1000


def stack(cache):
    """The unpacked packages, in `cache`/udisks-stack (made once)."""
    root = os.path.join(cache, "udisks-stack")
    if os.path.exists(os.path.join(root, ".ready")):
        return root
    shutil.rmtree(root, ignore_errors=True)
    dl = root + ".download"
    shutil.rmtree(dl, ignore_errors=True)
    os.makedirs(dl)
    os.chmod(dl, 0o777)  # apt's download user writes here
    vm.run("apt-get", "-o", "DPkg::Lock::Timeout=600", "download", *PACKAGES, cwd=dl)
    os.makedirs(root)
    for deb in sorted(os.listdir(dl)):
        vm.run("dpkg", "-x", os.path.join(dl, deb), root)
    shutil.rmtree(dl)
    open(os.path.join(root, ".ready"), "w").close()
    return root


def blank_label_code(root, dir):
    """The MBR boot code area that udisks2's partitioner (libparted, from the
    unpacked packages at `root`) writes by itself when it puts a new dos
    table on a blank disk: its own generic loader, not the image's."""
    ref = os.path.join(dir, "blank-label.img")
    with open(ref, "wb") as f:
        f.truncate(1 << 20)
    libpath = ":".join(os.path.join(root, d) for d in ("lib/x86_64-linux-gnu", "usr/lib/x86_64-linux-gnu"))
    vm.run(os.path.join(root, "sbin", "parted"), "-s", ref, "mklabel", "msdos",
           env=dict(os.environ, LD_LIBRARY_PATH=libpath))
    with open(ref, "rb") as f:
        code = f.read(440)
    os.remove(ref)
    return code


def _elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def add_stack(fs, root):
    """Copies the unpacked packages into the guest (without udev's hardware
    database and documentation), each program and library with the build
    machine's libraries it needs."""
    libpath = ":".join(os.path.join(root, d) for d in ("usr/lib/x86_64-linux-gnu", "lib/x86_64-linux-gnu",
                                                       "usr/lib/x86_64-linux-gnu/systemd"))
    skip = ("usr/share/doc", "usr/share/man", "usr/share/locale", "lib/udev/hwdb.d", "usr/share/bash-completion",
            "usr/share/zsh")
    elves = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        if rel_dir.startswith(skip):
            dirnames[:] = []
            continue
        for name in filenames:
            src = os.path.join(dirpath, name)
            rel = os.path.normpath(os.path.join(rel_dir, name))
            dest = os.path.join(fs.dir, rel)
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            if os.path.islink(src):
                if not os.path.lexists(dest):
                    os.symlink(os.readlink(src), dest)
                continue
            if not os.path.exists(dest):
                shutil.copy2(src, dest)
            if _elf(src):
                elves.append(src)
    env = dict(os.environ, LD_LIBRARY_PATH=libpath)
    for elf in elves:
        out = vm.run("ldd", elf, check=False, env=env).stdout.decode()
        for line in out.splitlines():
            parts = line.split()
            if "=>" in parts and len(parts) >= 3 and parts[2].startswith("/") and not parts[2].startswith(root):
                fs.add_file(parts[2])
    for program in HOST_PROGRAMS:
        if shutil.which(program) or os.path.exists(program):
            fs.add_program(program)
    for f in HOST_FILES:
        fs.add_file(f)
    for d in ("/usr/share/polkit-1/actions", "/usr/share/polkit-1/rules.d"):
        if os.path.isdir(d):
            for name in os.listdir(d):
                fs.add_file(os.path.join(d, name))
    fs.add_text("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nmessagebus:x:100:101::/nonexistent:/bin/false\n"
                f"polkitd:x:998:998::/nonexistent:/bin/false\n{USER}:x:{UID}:{UID}:Wren:/home/{USER}:/bin/sh\n",
                mode=0o644)
    fs.add_text("/etc/group", f"root:x:0:\ndisk:x:6:\nmessagebus:x:101:\npolkitd:x:998:\n{USER}:x:{UID}:\n", mode=0o644)
    fs.add_text("/etc/machine-id", "0123456789abcdef0123456789abcdef\n", mode=0o444)
    os.makedirs(os.path.join(fs.dir, "var"), exist_ok=True)
    if not os.path.lexists(os.path.join(fs.dir, "var", "run")):
        os.symlink("/run", os.path.join(fs.dir, "var", "run"))


# The guest's side: starting the services, and the polkit rule that stands
# in for a person at an active local session (polkit sees the driver's
# calls as local=false active=false here, where no logind runs).
GUEST = r"""
start_udisks() {
  mkdir -p /run/udev /run/dbus /var/lib/udisks2 /home/wren /etc/polkit-1/rules.d /media /root
  chown 1000:1000 /home/wren
  /lib/systemd/systemd-udevd --daemon || fail "starting udevd"
  udevadm trigger --action=add
  udevadm settle -t 60 || fail "udev did not settle"
  dbus-daemon --system --fork || fail "starting the system bus"
  /usr/lib/polkit-1/polkitd --no-debug >/tmp/polkitd.log 2>&1 &
  /usr/libexec/udisks2/udisksd --no-debug >/tmp/udisksd.log 2>&1 &
  for _ in $(seq 1 150); do
    dbus-send --system --print-reply --dest=org.freedesktop.UDisks2 /org/freedesktop/UDisks2/Manager \
      org.freedesktop.DBus.Properties.Get string:org.freedesktop.UDisks2.Manager string:Version >/dev/null 2>&1 && {
      say "UDISKS UP $(cut -d' ' -f1 /proc/uptime) s"; return 0; }
    sleep 0.2
  done
  cat /tmp/udisksd.log /tmp/polkitd.log
  fail "udisksd did not start"
}

# polkit_rule yes|no: the user may do what udisks2 offers; with "no", not
# open the raw disk.
polkit_rule() {
  cat >/etc/polkit-1/rules.d/50-wren-test.rules <<EOF
polkit.addRule(function(action, subject) {
  if (subject.user != "wren" || action.id.indexOf("org.freedesktop.udisks2.") != 0) return undefined;
  if ("$1" == "no" && action.id.indexOf("org.freedesktop.udisks2.open-device") == 0) return polkit.Result.NO;
  return polkit.Result.YES;
});
EOF
  # polkitd reads its rules again when the folder changes.
  sleep 2
}

# The driver as the user; the services' own words when it fails.
user_driver() {
  driver as-user 1000 "$@" && return 0
  echo "udisksd:"; tail -30 /tmp/udisksd.log; echo "polkitd:"; tail -10 /tmp/polkitd.log
  return 1
}
"""
