#!/usr/bin/python3
"""The fresh preparation against the stick's own limit, in the VM lane's
guest (tests/vm): the stick is a USB mass-storage device that QEMU throttles
to 10 MB/s for writing and 20 MB/s for reading, the image the test installer
padded to about 1 GiB.

Each of three rounds, in the same guest, on the same throttled stick:
  floor: the image's bytes written with dd oflag=direct, then read back with
         dd iflag=direct (what the stick allows at best);
  ours:  the whole fresh preparation (partition, copy, write-out, verify,
         boot code, eject), through the program's own library calls.
Prints both, their ratio (target: median at most 1.15) and the largest pause
between two progress reports during the copy and during the verification
(target: at most 2 s); then, to show where the time goes, how busy the
guest's processor was, `cp` of the image onto the kernel's vfat on the same
stick, and reading and hashing the image without the stick (the
yardsticks). Root; a few minutes per round. Run by hand:
  python3 bench/vm/bench_vm.py BUILD_DIR [--pad-mib N] [--rounds N] [--cpus N] [--no-yardsticks] [--udisks]
                               [--busy N] [--driver PATH]
With --udisks the preparation runs as the user (uid 1000) through udisks2,
udev, the system bus and polkit started in the guest (tests/vm/udisks_guest.py);
the floor is the same dd on the raw stick. With --busy N, N processes spin
on the host for the whole run, competing with QEMU for the host's
processors as other work would; the host's load average is printed before
and after either way, as the host is rarely quiet. --driver runs another
build of the guest's driver (tests/vm/driver.cpp), to compare two builds
on the same machine.
The guest has one processor unless --cpus says otherwise: under TCG a
second one runs on a host thread of its own, and on a host with two cores
that other work shares, it slows the guest's kernel down (mkfs, mounting,
the stick's driver) more than it relieves the digest.
"""

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "vm"))

import run as lane  # noqa: E402
import vm  # noqa: E402

WRITE_BPS = 10_000_000
READ_BPS = 20_000_000


def padded_installer(work, pad_mib):
    """The test installer with one random file of `pad_mib` MiB, and its
    files' total size."""
    iso = os.path.join(work, f"installer-{pad_mib}.iso")
    _, tree = lane.installer(work)
    if not os.path.exists(iso):
        big = os.path.join(work, f"tree-{pad_mib}")
        subprocess.run(["rm", "-rf", big], check=True)
        subprocess.run(["cp", "-a", tree, big], check=True)
        subprocess.run(["dd", "if=/dev/urandom", f"of={big}/live/padding.bin", "bs=1M", f"count={pad_mib}",
                        "status=none"], check=True)
        subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-V", "WREN_LOCAL", "-o", iso + ".tmp", big],
                       check=True)
        os.replace(iso + ".tmp", iso)
        subprocess.run(["rm", "-rf", big], check=True)
    total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(tree) for f in fs) + (pad_mib << 20)
    return iso, total


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Spinners:
    """`n` host processes that keep a processor busy each until stopped."""

    def __init__(self, n):
        self.procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]

    def stop(self):
        for p in self.procs:
            p.send_signal(signal.SIGKILL)
            p.wait()
        self.procs = []


def steps(rounds, total, yardsticks, udisks=False):
    """Each round: the floor with dd on the raw stick, then the preparation,
    then the stick is plugged in again; then the yardsticks."""
    mib = (total + (1 << 20) - 1) >> 20
    prepare = (f'user_driver prepare fresh /payload/installer.iso {lane.SERIAL} "QEMU QEMU HARDDISK" udisks' if udisks
               else f'driver prepare fresh /payload/installer.iso {lane.SERIAL} "QEMU QEMU HARDDISK" kernel')
    rounds_part = ("start_udisks\npolkit_rule yes\n" if udisks else "") + f"""
now() {{ cut -d' ' -f1 /proc/uptime; }}
cpu() {{ say "CPU $1 $(head -1 /proc/stat)"; }}
for round in $(seq 1 {rounds}); do
  s=$(wait_stick) || fail "the stick did not appear"
  if [ "$round" = 1 ]; then
    q=/sys/block/$s/queue
    say "QUEUE $s max_sectors_kb $(cat $q/max_sectors_kb) read_ahead_kb $(cat $q/read_ahead_kb) nr_requests $(cat $q/nr_requests) processors $(nproc)"
  fi
  t0=$(now)
  dd if=/dev/zero of=/dev/$s bs=1M count={mib} seek=64 oflag=direct status=none || fail "dd write"
  t1=$(now)
  dd if=/dev/$s of=/dev/null bs=1M count={mib} skip=64 iflag=direct status=none || fail "dd read"
  t2=$(now)
  say "FLOOR $round write $t0 $t1 read $t2"
  echo 3 >/proc/sys/vm/drop_caches
  cpu before
  {prepare} || fail "the preparation"
  cpu after
  gone $s || fail "$s is still in /sys/block after the eject"
  [ "$round" = {rounds} ] || replug
done
"""
    if not yardsticks:
        return rounds_part
    return rounds_part + f"""# The same bytes through the kernel's vfat without the program: cp of the
# image into the prepared boot partition, then sync.
replug
s=$(wait_stick) || fail "the stick did not come back"
wait_parts $s || fail "the prepared stick shows no partitions"
mkdir -p /mnt/stick && mount -t vfat /dev/${{s}}1 /mnt/stick || fail "mounting the boot partition"
echo 3 >/proc/sys/vm/drop_caches
t0=$(now); cp /payload/installer.iso /mnt/stick/cp-baseline.bin; t1=$(now); sync; t2=$(now)
say "CP write $t0 $t1 sync $t2"
umount /mnt/stick
# Where the guest's processor goes without the stick: reading the image
# from the payload disk, and reading it with its SHA-256 digest.
echo 3 >/proc/sys/vm/drop_caches
t0=$(now); cat /payload/installer.iso >/dev/null; t1=$(now)
echo 3 >/proc/sys/vm/drop_caches
sha256sum /payload/installer.iso >/dev/null; t2=$(now)
say "CPU-ONLY read $t0 $t1 sha256 $t2"
"""


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--pad-mib", type=int, default=1000)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--cpus", type=int, default=1, help="the guest's processors")
    p.add_argument("--no-yardsticks", action="store_true", help="only the rounds: no cp, no reading and hashing alone")
    p.add_argument("--udisks", action="store_true", help="prepare as the user through udisks2")
    p.add_argument("--busy", type=int, default=0, help="host processes that spin during the run")
    p.add_argument("--driver", help="the guest's driver (default: the one in BUILD_DIR)")
    a = p.parse_args()
    if os.geteuid() != 0:
        print("bench_vm needs root")
        return 1
    work = os.path.join(os.path.abspath(a.build), "vm")
    dir = os.path.join(work, "bench")
    os.makedirs(dir, exist_ok=True)
    kernel = vm.Kernel(os.path.join(work, "kernel"))
    iso, total = padded_installer(work, a.pad_mib)
    payload = os.path.join(dir, "payload.img")
    vm.ext2_image(payload, {"installer.iso": iso})
    image = os.path.join(dir, "stick.img")
    lane.sparse(image, lane.STICK_SIZE)
    driver = os.path.abspath(a.driver) if a.driver else os.path.join(os.path.abspath(a.build), "tests", "vm",
                                                                      "wren-vm-driver")
    initrd = lane.guest(kernel, dir, driver, [], steps(a.rounds, total, not a.no_yardsticks, a.udisks), extra_tools=["dd"],
                        udisks=a.udisks)
    args = ["-drive", f"if=none,id=stick,file={image},format=raw,"
                      f"throttling.bps-write={WRITE_BPS},throttling.bps-read={READ_BPS}",
            "-device", f"usb-storage,id=usb,drive=stick,removable=on,serial={lane.SERIAL}"]
    machine = vm.Vm(kernel, initrd, payload, args, os.path.join(dir, "console.log"), memory_mb=1024,
                    replug=lane.replugger(dir), cpus=a.cpus)
    before = load_average()
    spinners = Spinners(a.busy)
    try:
        status = machine.run(timeout=3600)
    finally:
        spinners.stop()
    after = load_average()
    if status != 0:
        # The rounds that finished are still shown below.
        print(f"the guest failed (status {status}); see {dir}/console.log")

    floors, ours, gaps, busy, step_busy, cpu_only, cp = [], [], [], [], [], None, None
    stat = {}
    for line in machine.lines:
        m = re.match(r"WREN-VM CPU (before|after) cpu +(.*)", line)
        if m:
            v = [int(x) for x in m.group(2).split()]
            stat[m.group(1)] = (sum(v), v[3] + v[4])  # all ticks, idle and I/O wait
            if m.group(1) == "after":
                ticks, idle = (a - b for a, b in zip(stat["after"], stat["before"]))
                busy.append(1 - idle / ticks if ticks else 0)
        m = re.match(r"WREN-VM CP write ([\d.]+) ([\d.]+) sync ([\d.]+)", line)
        if m:
            t0, t1, t2 = (float(x) for x in m.groups())
            cp = (t1 - t0, t2 - t1)
        m = re.match(r"WREN-VM CPU-ONLY read ([\d.]+) ([\d.]+) sha256 ([\d.]+)", line)
        if m:
            t0, t1, t2 = (float(x) for x in m.groups())
            cpu_only = (t1 - t0, t2 - t1)
        m = re.match(r"WREN-VM FLOOR \d+ write ([\d.]+) ([\d.]+) read ([\d.]+)", line)
        if m:
            t0, t1, t2 = (float(x) for x in m.groups())
            floors.append((t1 - t0, t2 - t1))
        m = re.match(r"time total ([\d.]+) s, prepare ([\d.]+) s, copy ([\d.]+) s, verify ([\d.]+) s, finish ([\d.]+) s",
                     line)
        if m:
            ours.append(tuple(float(x) for x in m.groups()))
        if line.startswith("requests copy") or line.startswith("longest pause"):
            print("  " + line.strip())
        m = re.match(r"busy copy ([\d.]+), verify ([\d.]+)", line)
        if m:
            step_busy.append((float(m.group(1)), float(m.group(2))))
        m = re.match(r"gap copy ([\d.]+) s, verify ([\d.]+) s", line)
        if m:
            gaps.append((float(m.group(1)), float(m.group(2))))
    print(f"fresh preparation{' as the user through udisks2' if a.udisks else ''} of {total / 1e6:.0f} MB onto a USB stick throttled to "
          f"{WRITE_BPS / 1e6:.0f} MB/s write, {READ_BPS / 1e6:.0f} MB/s read (QEMU, stock kernel, TCG)")
    print(f"  host: {os.cpu_count()} processors, {a.busy} busy processes of the bench; load average {before} before, "
          f"{after} after")
    ratios = []
    for i, ((w, r), o, g, b) in enumerate(zip(floors, ours, gaps, busy), 1):
        floor = w + r
        ratios.append(o[0] / floor)
        print(f"  round {i}: floor {floor:6.1f} s (dd write {w:.1f} s, read {r:.1f} s); ours {o[0]:6.1f} s "
              f"(prepare {o[1]:.1f}, copy {o[2]:.1f}, verify {o[3]:.1f}, finish {o[4]:.1f}); "
              f"ratio {o[0] / floor:.3f}; largest gap copy {g[0]:.2f} s, verify {g[1]:.2f} s; "
              f"guest processor busy {b:.0%}" + (f" (copy {step_busy[i - 1][0]:.0%}, verify {step_busy[i - 1][1]:.0%})"
                                                  if i <= len(step_busy) else ""))
    if cp:
        print(f"  cp of the image onto the kernel's vfat on the same stick: {cp[0] + cp[1]:.1f} s "
              f"(cp {cp[0]:.1f} s, then sync {cp[1]:.1f} s)")
    if cpu_only:
        print(f"  the guest alone: reading the image {cpu_only[0]:.1f} s, with its SHA-256 {cpu_only[1]:.1f} s")
    if not ratios:
        print("no round finished")
        return 1
    if status != 0:
        print(f"  median ratio {statistics.median(ratios):.3f}x of the {len(ratios)} round(s) that finished")
        return 1
    print(f"  median ratio {statistics.median(ratios):.3f}x  (target <= 1.15)")
    print(f"  largest gap  {max(max(g) for g in gaps):.2f} s  (target <= 2)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
