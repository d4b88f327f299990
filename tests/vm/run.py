#!/usr/bin/python3
"""The VM lane: the program's own code prepares a stick that a stock Debian
kernel sees as a USB mass-storage device, in QEMU (see vm.py).

In the guest, for each scenario: the listing offers the stick (bus, removable,
name, serial) and none of the guest's own disks; a fresh preparation and an
update run through the kernel's vfat/exfat drivers (FUSE drivers in the
fallback scenario); each ends in an eject that the guest proves by the disk
leaving /sys/block and the host by QEMU's tray event. Between the two, the
host closes the tray again and the guest re-enumerates its USB bus: the
stick is plugged in again. Back on the host, the image is checked from
outside (table, labels, fsck, boot code, every file) and boots under SeaBIOS
and OVMF, as a disk and as a USB disk.

Usage: run.py --driver WREN_VM_DRIVER --work DIR SCENARIO...
       run.py --list
Exit status 0 when every check passed, 77 when the machine cannot run it
(the reason is printed), 1 otherwise.
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import password_guest  # noqa: E402
import udisks_guest  # noqa: E402
import vm  # noqa: E402
import window_guest  # noqa: E402
from loop_stick import Failure, LoopStick, check, check_labels, run  # noqa: E402
from qemu_boot import accel, boot_failures  # noqa: E402

SKIP = 77
STICK_SIZE = 16 << 30
KERNEL_FS = ["vfat", "exfat"]
SERIAL = "WRENVM0001"


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


# ---------------------------------------------------------------- scenarios
#
# Each: the QEMU devices of the stick (the stick's block node is "stick"),
# the friendly name the listing must show, the modules left out of the
# guest, and the guest's steps.


def stick_steps(name, fs, extra_setup="", eject_update="ejected"):
    """Fresh preparation, eject, plug in again, update, eject."""
    return f"""
s=$(wait_stick) || fail "the stick did not appear"
say "STICK $s"
{extra_setup}
driver prepare fresh /payload/installer.iso {SERIAL} "{name}" {fs} || fail "the fresh preparation"
gone $s || fail "$s is still in /sys/block after the eject"
say "GONE $s"
replug
s=$(wait_stick) || fail "the stick did not come back"
wait_parts $s || fail "the prepared stick shows no partitions"
say "STICK $s"
driver prepare update /payload/installer.iso {SERIAL} "{name}" {fs} {eject_update} || fail "the update"
gone $s || fail "$s is still in /sys/block after the eject"
say "GONE $s"
"""


def scsi_hd(bus, lun, drive, serial, product):
    return ["-device", f"scsi-hd,bus={bus}.0,lun={lun},drive={drive},removable=on,serial={serial},"
                       f"vendor=WREN,product={product}"]


SCENARIOS = {
    # The plain USB stick: usb-storage, the kernel's usb-storage driver.
    "usb-storage": dict(
        devices=["-device", f"usb-storage,id=usb,drive=stick,removable=on,serial={SERIAL}"],
        name="QEMU QEMU HARDDISK", fs="kernel", leave_out=[], ejects=2,
        steps=lambda s: stick_steps(s["name"], "kernel")),
    # A USB 3 stick that speaks UAS.
    "usb-uas": dict(
        devices=["-device", f"usb-uas,id=usb,serial={SERIAL}"] + scsi_hd("usb", 0, "stick", SERIAL, "UAS_Stick"),
        name="WREN UAS_Stick", fs="kernel", leave_out=[], ejects=2,
        steps=lambda s: stick_steps(s["name"], "kernel", extra_setup="""
ls /sys/bus/usb/drivers/uas | grep -q ':' || fail "the uas driver did not take the stick"
""")),
    # A kernel without vfat and exfat: the FUSE drivers serve the stick.
    "fuse-fallback": dict(
        devices=["-device", f"usb-storage,id=usb,drive=stick,removable=on,serial={SERIAL}"],
        # The FUSE FAT driver is slow under emulation (minutes for the
        # installer's few hundred files): the image without BIOS boot code,
        # which has a few files only.
        name="QEMU QEMU HARDDISK", fs="fuse", leave_out=["vfat", "fat", "exfat"], ejects=2, bios=False,
        steps=lambda s: stick_steps(s["name"], "fuse")),
    # A card reader with two slots (one usb-bot device, two LUNs). While the
    # other slot's disk is mounted, only the stick's disk is stopped and
    # the USB device stays; once it is unmounted the whole device goes.
    "two-luns": dict(
        devices=["-device", f"usb-bot,id=usb,serial={SERIAL}"] + scsi_hd("usb", 0, "stick", SERIAL, "Reader_A")
        + scsi_hd("usb", 1, "other", "WRENVM0002", "Reader_B"),
        name="WREN Reader_A", fs="kernel", leave_out=[], ejects=2, other=True,
        steps=lambda s: f"""
s=$(wait_stick) || fail "the stick did not appear"
o=$(other_disk) || fail "the reader's other disk did not appear"
say "STICK $s OTHER $o"
mkdir -p /mnt/other && mount -t ext2 /dev/$o /mnt/other || fail "mounting the other disk"
driver prepare fresh /payload/installer.iso {SERIAL} "{s['name']}" kernel || fail "the fresh preparation"
grep -q "stays connected because its other disk, WREN Reader_B (1.1 GB), is in use" /tmp/driver.log || fail "the log does not say why the reader stays"
gone $s || fail "$s is still in /sys/block after the eject"
[ -e /sys/block/$o ] || fail "the other disk $o went with the stick"
[ "$(cat /mnt/other/hello.txt)" = "still here" ] || fail "the other disk cannot be read any more"
say "GONE $s, $o stays"
umount /mnt/other || fail "unmounting the other disk"
replug
s=$(wait_stick) || fail "the stick did not come back"
wait_parts $s || fail "the prepared stick shows no partitions"
o=$(other_disk) || fail "the reader's other disk did not come back"
driver prepare update /payload/installer.iso {SERIAL} "{s['name']}" kernel || fail "the update"
grep -q "stays connected" /tmp/driver.log && fail "the reader stayed although its other disk was idle"
gone $s || fail "$s is still in /sys/block after the eject"
gone $o || fail "the reader's other disk $o stayed although the reader was removed"
say "GONE $s and $o"
"""),
    # A stale node: /dev/<stick> carries the numbers of another USB disk,
    # which is mounted (a node left by hand, or by a system without udev).
    # The preparation and its eject reach the stick all the same: only the
    # stick's tray opens, the other disk stays mounted and readable.
    "stale-node": dict(
        devices=["-device", f"usb-bot,id=stickusb,serial={SERIAL}",
                 "-device", f"scsi-hd,bus=stickusb.0,lun=0,drive=stick,id=stickdisk,removable=on,serial={SERIAL},"
                            "vendor=WREN,product=Stick",
                 "-device", "usb-bot,id=victimusb,serial=WRENVM0004",
                 "-device", "scsi-hd,bus=victimusb.0,lun=0,drive=other,id=victimdisk,removable=on,serial=WRENVM0004,"
                            "vendor=WREN,product=Victim"],
        name="WREN Stick", fs="kernel", leave_out=[], ejects=1, other=True, outside=False, tray="stickdisk",
        steps=lambda s: f"""
s=$(wait_stick) || fail "the stick did not appear"
o=$(other_disk) || fail "the other disk did not appear"
say "STICK $s OTHER $o"
mkdir -p /mnt/other && mount -t ext2 /dev/$o /mnt/other || fail "mounting the other disk"
rm -f /dev/$s && mknod /dev/$s b $(cut -d: -f1 /sys/block/$o/dev) $(cut -d: -f2 /sys/block/$o/dev) \
  || fail "making the stale node"
say "STALE /dev/$s is $(cat /sys/block/$o/dev), the numbers of $o"
driver prepare fresh /payload/installer.iso {SERIAL} "{s['name']}" kernel || fail "the fresh preparation"
gone $s || fail "$s is still in /sys/block after the eject"
[ -e /sys/block/$o ] || fail "the other disk $o went with the stick"
grep -q " /mnt/other " /proc/mounts || fail "the other disk is no longer mounted"
echo 3 > /proc/sys/vm/drop_caches
[ "$(cat /mnt/other/hello.txt)" = "still here" ] || fail "the other disk cannot be read any more"
say "GONE $s, $o stays mounted and readable"
"""),
    # Holders. The guest's /boot is an LVM volume on another USB disk: that
    # disk is a system disk and never offered. On the stick, a device-mapper
    # crypt volume, an LVM volume and an md array in turn hold its first
    # partition: each time the preparation is refused before it writes,
    # naming the holder; once nothing holds it, it is prepared.
    "holders": dict(
        devices=["-device", f"usb-storage,id=usb,drive=stick,removable=on,serial={SERIAL}",
                 "-device", "usb-storage,id=sys,drive=other,removable=on,serial=WRENVM0003"],
        name="QEMU QEMU HARDDISK", fs="kernel", leave_out=[], ejects=1, other=True, layout=True, outside=False,
        tools={"mdadm": "/sbin/mdadm"},
        steps=lambda s: f"""
s=$(wait_stick) || fail "the stick did not appear"
wait_parts $s || fail "the stick shows no partitions"
o=$(other_disk) || fail "the system's disk did not appear"
say "STICK $s SYSTEM $o"
mkdir -p /boot /run/mdadm
export DM_DISABLE_UDEV=1  # no udev here: dmsetup makes the /dev/mapper nodes itself
dmsetup create sysvg-boot --uuid LVM-sysvgsysvgsysvgsysvgsysvgsysvgbootbootbootbootbootbootbootboot \
  --table "0 $(cat /sys/block/$o/size) linear /dev/$o 0" || fail "dmsetup on the system's disk"
mount -t ext2 -o ro /dev/mapper/sysvg-boot /boot || fail "mounting /boot"
driver absent WRENVM0003 || fail "the system's disk is offered"
p=$(cat /sys/block/$s/${{s}}1/size)
dmsetup create wren-secret --uuid CRYPT-PLAIN-wren-secret \
  --table "0 $p crypt aes-xts-plain64 $(printf '%064d' 7) 0 /dev/${{s}}1 0" || fail "dmsetup crypt"
driver refused /payload/installer.iso {SERIAL} 'is in use by the encrypted volume "wren-secret"' || fail "crypt holder"
dmsetup remove wren-secret || fail "removing the crypt volume"
dmsetup create vg0-data --uuid LVM-vg0vg0vg0vg0vg0vg0vg0vg0vg0vg0vg0vg0datadatadatadatadatadatadata \
  --table "0 $p linear /dev/${{s}}1 0" || fail "dmsetup linear"
driver refused /payload/installer.iso {SERIAL} 'is in use by the LVM volume "vg0-data"' || fail "LVM holder"
dmsetup remove vg0-data || fail "removing the LVM volume"
mdadm --build /dev/md0 --level=1 --raid-devices=2 /dev/${{s}}1 missing || fail "mdadm"
driver refused /payload/installer.iso {SERIAL} 'is in use by the RAID array md0' || fail "md holder"
mdadm --stop /dev/md0 || fail "stopping md0"
[ "$(cat /sys/block/$s/${{s}}1/size)" = "$p" ] && [ -e /sys/block/$s/${{s}}2 ] || fail "the refusals changed the stick"
driver prepare fresh /payload/installer.iso {SERIAL} "{s['name']}" kernel || fail "the preparation once nothing holds it"
gone $s || fail "$s is still in /sys/block after the eject"
say "GONE $s"
"""),
    # As the user (uid 1000), through udisks2, udev, the system bus and
    # polkit started in the guest, on a card reader whose other disk is in
    # use. Refused before anything is written: a partition of the stick
    # mounted by the system, then the policy refusing the raw disk. Then a
    # fresh preparation whose eject leaves the reader connected (its other
    # disk is mounted); plugged in again, a file put on WREN, an update that
    # keeps it and powers the reader off.
    "udisks": dict(
        devices=["-device", f"usb-bot,id=usb,serial={SERIAL}"] + scsi_hd("usb", 0, "stick", SERIAL, "Reader_A")
        + scsi_hd("usb", 1, "other", "WRENVM0002", "Reader_B"),
        name="WREN Reader_A", fs="udisks", leave_out=[], ejects=1, other=True, layout=True, udisks=True, kept=True,
        timeout=420,
        steps=lambda s: f"""
s=$(wait_stick) || fail "the stick did not appear"
wait_parts $s || fail "the stick shows no partitions"
o=$(other_disk) || fail "the reader's other disk did not appear"
say "STICK $s OTHER $o"
mkfs.fat -n ELSEWHERE /dev/${{s}}1 >/dev/null || fail "formatting the stick's old partition"
start_udisks
polkit_rule yes
before=$(head -c 4194304 /dev/$s | md5sum)
mkdir -p /mnt/elsewhere && mount -t vfat /dev/${{s}}1 /mnt/elsewhere || fail "mounting the old partition"
user_driver refused /payload/installer.iso {SERIAL} "/dev/${{s}}1 is mounted at /mnt/elsewhere by another user or by the system" || fail "a partition mounted by the system"
umount /mnt/elsewhere || fail "unmounting the old partition"
polkit_rule no
user_driver refused /payload/installer.iso {SERIAL} "does not allow opening /dev/$s for you" || fail "the policy's no"
[ "$(head -c 4194304 /dev/$s | md5sum)" = "$before" ] || fail "a refused preparation changed the stick"
say "REFUSED, NOTHING WRITTEN"
polkit_rule yes
mkdir -p /mnt/other && mount -t ext2 /dev/$o /mnt/other || fail "mounting the other disk"
user_driver prepare fresh /payload/installer.iso {SERIAL} "{s['name']}" udisks || fail "the fresh preparation"
grep -q "stays connected because its other disk $o is in use" /tmp/driver.log || fail "the log does not say why the reader stays"
[ "$(cat /mnt/other/hello.txt)" = "still here" ] || fail "the other disk cannot be read any more"
umount /mnt/other || fail "unmounting the other disk"
replug
s=$(wait_stick) || fail "the stick did not come back"
wait_parts $s || fail "the prepared stick shows no partitions"
o=$(other_disk) || fail "the reader's other disk did not come back"
udevadm settle -t 60
mkdir -p /mnt/w && mount -t exfat /dev/${{s}}2 /mnt/w && echo kept >/mnt/w/kept.txt && umount /mnt/w || fail "a file on WREN"
udevadm settle -t 60
user_driver prepare update /payload/installer.iso {SERIAL} "{s['name']}" udisks || fail "the update"
gone $s || fail "$s is still in /sys/block after the power-off"
gone $o || fail "the reader's other disk $o stayed although the reader was powered off"
say "GONE $s and $o"
"""),
    # The password prompt through polkit's own text agent, as the user
    # (uid 1000) through udisks2: the policy of a desktop asks for the
    # administrator's password before the raw disk is opened. No agent, a
    # cancelled prompt and a wrong password are each refused with what a
    # person reads, the stick unchanged; with the right password the fresh
    # preparation runs to its power-off, the password asked for once. The
    # image without BIOS boot code; its boots are the other scenarios'.
    "password": dict(
        devices=["-device", f"usb-storage,id=usb,drive=stick,removable=on,serial={SERIAL}"],
        name="QEMU QEMU HARDDISK", fs="udisks", leave_out=[], ejects=0, udisks=True, password=True, layout=True,
        bios=False, boots=False, timeout=420,
        steps=lambda s: password_guest.steps(s["name"], SERIAL)),
    # The program's real window as the user (uid 1000) under Xvfb, from the
    # build machine's files shared over 9p, against the guest's udisks2 and
    # the password scenario's desktop policy: the image picked through the
    # page's "use an ISO file" path and the system's file chooser, the
    # stick erased and prepared through the page's buttons and the system's
    # erase question, the administrator's password asked for once by
    # polkit's text agent registered for the window's process and typed
    # right, then powered off.
    # The page redraws for every file copied, which costs the emulated
    # processor about a third of a second each: the image without BIOS boot
    # code, which has a few files only. The power-off takes the USB device
    # away without opening the tray; the guest sees the disk go. The image
    # is checked from outside; its boots are the other scenarios' (the
    # window takes the time they would).
    "window-user": dict(
        devices=["-device", f"usb-storage,id=usb,drive=stick,removable=on,serial={SERIAL}"],
        name="QEMU QEMU HARDDISK", fs="udisks", leave_out=[], ejects=0, udisks=True, window=True, password=True,
        bios=False, boots=False,
        modules=window_guest.MODULES, memory_mb=2048, cpus=2, timeout=600,
        steps=lambda s: window_guest.steps(s["program"], s["name"], password_guest.PASSWORD)),
}

GUEST_HELPERS = r"""
# The driver's output goes to the console and, for the steps that read it,
# to /tmp/driver.log.
driver() { (set -o pipefail; /usr/bin/wren-vm-driver "$@" 2>&1 | tee /tmp/driver.log); }
other_disk() { wait_disk 2097152; }
# Asks the host to close the ejected medium's tray, then plugs the USB
# devices in again by binding the USB controller's driver afresh.
replug() {
  say REPLUG
  read -r answer
  [ "$answer" = replugged ] || fail "the host did not plug the stick in again ($answer)"
  pci=$(basename "$(readlink -f /sys/bus/pci/drivers/xhci_hcd/0000:*)")
  echo "$pci" > /sys/bus/pci/drivers/xhci_hcd/unbind
  echo "$pci" > /sys/bus/pci/drivers/xhci_hcd/bind
}
"""


# ------------------------------------------------------------------ fixtures


def installer(work, bios=True):
    """The test installer image and its files (cached in `work`); without
    `bios`, the one without legacy BIOS boot code (and without the few
    hundred files of GRUB's BIOS modules)."""
    kind = "" if bios else "-uefi"
    iso = os.path.join(work, f"installer{kind}.iso")
    tree = os.path.join(work, f"installer{kind}-tree")
    if not os.path.exists(tree):
        run("bash", os.path.join(REPO, "tests", "fixtures", "make_installer_iso.sh"), iso + ".tmp",
            *([] if bios else ["--no-bios"]))
        os.replace(iso + ".tmp", iso)
        run("xorriso", "-osirrox", "on", "-indev", iso, "-extract", "/", tree + ".tmp")
        run("chmod", "-R", "u+w", tree + ".tmp")
        os.replace(tree + ".tmp", tree)
    return iso, tree


def guest(kernel, dir, driver, leave_out, steps, extra_tools=(), tools=None, udisks=False, window=False,
          modules=(), password=False):
    """The initramfs of one scenario; `tools` are guest-only programs
    ({package: path in it}); `udisks`: with the desktop's disk service;
    `password`: with polkit's text agent and a password to type into it."""
    fs = vm.Initramfs(os.path.join(dir, "root"), kernel)
    helpers = GUEST_HELPERS
    if udisks:
        udisks_guest.add_stack(fs, udisks_guest.stack(os.path.join(os.path.dirname(dir), "packages")))
        helpers += udisks_guest.GUEST
    if password:
        password_guest.add(fs)
        helpers += password_guest.GUEST
    if window:
        helpers += window_guest.GUEST
    for package, path in (tools or {}).items():
        fs.add_program(vm.guest_tool(os.path.join(os.path.dirname(dir), "packages"), package, path), path)
    fs.add_program(driver, "/usr/bin/wren-vm-driver")
    for tool in ("mkfs.fat", "mkfs.exfat", "fatlabel", "mcopy", "mlabel", "dmsetup") + tuple(extra_tools):
        if shutil.which(tool):
            fs.add_program(tool)
    if "vfat" in leave_out:
        for tool in ("fusefat", "mount.exfat-fuse"):
            fs.add_program(tool)
    fs.add_program("kmod", "/usr/bin/kmod")
    for link in ("/sbin/modprobe", "/sbin/depmod"):
        os.symlink("/usr/bin/kmod", os.path.join(fs.dir, link.lstrip("/")))
    wanted = ["virtio_pci", "virtio_blk", "xhci_pci", "usb_storage", "uas", "sd_mod", "ext4", "dm_mod", "dm_crypt",
              "xts", "aesni_intel", "aes_generic", "raid1", "loop", "fuse", "nls_cp437", "nls_ascii", "nls_iso8859_1", "nls_utf8",
              "sg"] + KERNEL_FS + list(modules)
    fs.add_modules([m for m in wanted if m not in leave_out])
    with open(os.path.join(HERE, "guest_init.sh")) as f:
        init = f.read()
    fs.add_text("/init", init + helpers + steps + "\nfinish 0\n")
    out = os.path.join(dir, "initrd.cpio")
    fs.write(out)
    return out


def sparse(path, size):
    if os.path.exists(path):
        os.remove(path)
    with open(path, "wb") as f:
        f.truncate(size)


def other_disk(path):
    """The reader's other disk: 1 GiB, one ext2 file system with a file."""
    stage = path + ".d"
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(stage)
    with open(os.path.join(stage, "hello.txt"), "w") as f:
        f.write("still here\n")
    if os.path.exists(path):
        os.remove(path)
    run("mke2fs", "-q", "-t", "ext2", "-F", "-d", stage, path, "1G")
    shutil.rmtree(stage)


def replugger(dir):
    """Closes every tray the guest opened, then tells the guest."""

    def replug(qmp, answer):
        for e in qmp.events:
            if e["event"] == "DEVICE_TRAY_MOVED" and e["data"].get("tray-open"):
                qmp.command("blockdev-close-tray", id=e["data"]["id"])
        answer("replugged")

    return replug


# ---------------------------------------------------------------- host checks


def image_findings(image, tree, blob, dir, kept=False, blank_code=bytes(440)):
    """Looks at the stick's image from outside: the MBR and its two
    partitions, the file systems' labels and checks, the boot code (without
    a blob, what the partitioner left: `blank_code`), every file of the
    installer and, with `kept`, the file the guest put on WREN before the
    update. Returns what is wrong."""
    wrong = []
    dump = run("sfdisk", "-d", image).stdout.decode()
    end = STICK_SIZE // 512 - 8390656
    for want in ("label: dos", "start=        2048, size=     8388608, type=c, bootable",
                 f"start=     8390656, size=    {end}, type=7"):
        if want not in dump:
            wrong.append(f"the partition table lacks {want!r}:\n{dump}")
    with open(image, "rb") as f:
        mbr = f.read(512)
        code = open(blob, "rb").read() if blob else blank_code + bytes(72)
        if mbr[:440] != code[:440]:
            wrong.append("the MBR does not hold the boot code" if blob else "boot code was written without a blob")
        f.seek(512)
        rest = code[512:].rstrip(b"\0")
        if f.read(len(rest)) != rest:
            wrong.append("the boot code after the MBR is not the image's")
    stick = LoopStick(image, read_only=True)
    mnt = os.path.join(dir, "mnt")
    os.makedirs(mnt, exist_ok=True)
    try:
        stick.attach()
        try:
            check_labels(stick, "the preparation in the VM")
        except Failure as e:
            wrong.append(str(e))
        for tool, n in (("fsck.fat", 1), ("fsck.exfat", 2)):
            r = run(tool, "-n", stick.partition_node(n), check=False)
            if r.returncode != 0:
                wrong.append(f"{tool} finds faults: {(r.stdout + r.stderr).decode(errors='replace')[-800:]}")
        run("fusefat", "-o", "ro", stick.partition_node(1), mnt)
        try:
            for dirpath, _, files in os.walk(tree):
                for name in files:
                    src = os.path.join(dirpath, name)
                    rel = os.path.relpath(src, tree)
                    got = os.path.join(mnt, rel)
                    if not os.path.exists(got) or _sha(got) != _sha(src):
                        wrong.append(f"{rel} on the stick differs from the image's")
            if not os.path.exists(os.path.join(mnt, "wren-usb.json")):
                wrong.append("the marker file is missing")
        finally:
            run("umount", mnt, check=False)
        if kept:
            run("mount.exfat-fuse", "-o", "ro", stick.partition_node(2), mnt)
            try:
                path = os.path.join(mnt, "kept.txt")
                if not os.path.exists(path) or open(path).read() != "kept\n":
                    wrong.append("the file put on WREN before the update is gone")
            finally:
                run("umount", mnt, check=False)
    finally:
        stick.detach()
    return wrong


def _sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


# ---------------------------------------------------------------------- main


def run_scenario(name, kernel, driver, work, window=None):
    s = dict(SCENARIOS[name], program=window)
    dir = os.path.join(work, name)
    os.makedirs(dir, exist_ok=True)
    t0 = time.monotonic()
    bios = s.get("bios", True)
    iso, tree = installer(work, bios)
    payload = os.path.join(work, f"payload{'' if bios else '-uefi'}.img")
    if not os.path.exists(payload):
        vm.ext2_image(payload, {"installer.iso": iso})
    image = os.path.join(dir, "stick.img")
    sparse(image, STICK_SIZE)
    if s.get("layout"):  # a stick with partitions of its own
        run("sfdisk", "-q", image, input=b"label: dos\n1M,512M,c\n,,7\n")
    args = ["-blockdev", f"driver=raw,node-name=stick,file.driver=file,file.filename={image}"] + s["devices"]
    if s.get("other"):
        other = os.path.join(dir, "other.img")
        other_disk(other)
        args = ["-blockdev", f"driver=raw,node-name=other,file.driver=file,file.filename={other}"] + args
    if s.get("window"):
        artefacts = os.path.join(dir, "artefacts")
        shutil.rmtree(artefacts, ignore_errors=True)
        os.makedirs(artefacts)
        args += window_guest.qemu_args(artefacts)
    initrd = guest(kernel, dir, driver, s["leave_out"], s["steps"](s), tools=s.get("tools"), udisks=s.get("udisks", False),
                   window=bool(s.get("window")), modules=s.get("modules", ()), password=s.get("password", False))
    machine = vm.Vm(kernel, initrd, payload, args, os.path.join(dir, "console.log"), replug=replugger(dir),
                    memory_mb=s.get("memory_mb", 768), cpus=s.get("cpus", 1))
    status = machine.run(timeout=s.get("timeout", 240))
    took = time.monotonic() - t0
    wrong = []
    if status != 0:
        failed = [line for line in machine.lines if "FAILED" in line]
        wrong.append(f"the guest ended with status {status}: {failed}")
    trays = machine.tray_opened()
    if len(trays) != s["ejects"]:
        wrong.append(f"QEMU saw the tray open {len(trays)} times, not {s['ejects']}")
    if s.get("tray"):
        others = [e["data"] for e in trays if e["data"].get("id") != s["tray"]]
        if others:
            wrong.append(f"a tray other than {s['tray']}'s opened: {others}")
    log(f"{name}: guest {machine.seconds:.1f} s, tray opened {len(trays)} times")
    for line in machine.lines:
        if line.startswith(("time ", "time:", "gap ")):
            log(f"{name}:   {line}")
    if not wrong and s.get("outside", True):
        blank_code = bytes(440)
        if s.get("udisks") and not bios:
            blank_code = udisks_guest.blank_label_code(
                udisks_guest.stack(os.path.join(work, "packages")), dir)
        wrong += image_findings(image, tree, os.path.join(tree, "boot", "grub", "wren-bios.img") if bios else None, dir,
                                kept=s.get("kept", False), blank_code=blank_code)
        if s.get("boots", True):
            wrong += boot_failures(image, dir, name, bios=bios, usb=True, log=lambda m: log(f"{name}: {m}"))
    log(f"{name}: {'passed' if not wrong else 'FAILED'} in {time.monotonic() - t0:.1f} s (guest and host checks)")
    for w in wrong:
        log(f"{name}: {w}")
    if not wrong:
        os.remove(image)
    return not wrong


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--driver")
    p.add_argument("--work")
    p.add_argument("--window", help="the program (wren-usb), for the scenarios that run its window")
    p.add_argument("--list", action="store_true")
    p.add_argument("scenarios", nargs="*")
    a = p.parse_args()
    if a.list:
        print("\n".join(SCENARIOS))
        return 0
    if os.geteuid() != 0:
        print("SKIP: the VM lane attaches loop devices and must run as root")
        return SKIP
    for tool in ("qemu-system-x86_64", "apt-get", "dpkg", "depmod", "mke2fs", "losetup", "xorriso", "fusefat",
                 "fsck.fat", "fsck.exfat", "sfdisk", "/bin/busybox"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed (bash scripts/setup.sh installs it)")
            return SKIP
    names = a.scenarios or list(SCENARIOS)
    if a.window:  # a path inside the guest's view of this machine's root
        a.window = os.path.abspath(a.window)
    why = window_guest.unavailable(a.window)
    if why:
        windowed = [n for n in names if SCENARIOS[n].get("window")]
        if windowed and len(windowed) == len(names):
            print(f"SKIP: {why}")
            return SKIP
        for n in windowed:
            log(f"{n}: skipped: {why}")
        names = [n for n in names if n not in windowed]
    os.makedirs(a.work, exist_ok=True)
    kernel = vm.Kernel(os.path.join(a.work, "kernel"))
    log(f"kernel {kernel.package}, QEMU accelerator for the boots: {accel()}")
    ok = True
    for name in names:
        try:
            ok = run_scenario(name, kernel, a.driver, a.work, a.window) and ok
        except (vm.VmError, Failure, subprocess.CalledProcessError) as e:
            log(f"{name}: FAILED: {e}")
            ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
