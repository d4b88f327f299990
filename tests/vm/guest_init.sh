#!/bin/busybox sh
# The guest's first process: sets up the little system, loads the modules a
# desktop's udev would load for the machine's devices, mounts the payload,
# runs the scenario's steps (appended below by the host) and ends the VM with
# their status through isa-debug-exit.
/bin/busybox --install -s /bin
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o mode=0755 run /run
mount -t tmpfs tmp /tmp
exec </dev/console >/dev/console 2>&1

say() { echo "WREN-VM $*"; }

# Ends the VM: QEMU exits with 2 x status + 1.
finish() {
  say "END $1"
  sync
  printf "\\$(printf %o "$1")" | dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
  poweroff -f
}

fail() {
  echo "FAILED: $*"
  echo "disks: $(ls /sys/block)"
  dmesg | tail -40
  finish 1
}

# A disk of `size` sectors; waits until the kernel has it. A medium put
# back after an eject is first reported missing (QEMU's unit attention),
# after which the disk driver stops looking: an empty disk is asked again.
wait_disk() {
  for _ in $(seq 1 150); do
    for d in /sys/block/sd*; do
      [ "$(cat "$d/size" 2>/dev/null)" = "$1" ] && { basename "$d"; return 0; }
      [ "$(cat "$d/size" 2>/dev/null)" = 0 ] && echo 1 >"$d/device/rescan" 2>/dev/null
    done
    sleep 0.2
  done
  return 1
}

# The stick: the one 16 GiB disk.
wait_stick() { wait_disk 33554432; }

# Waits until the kernel shows a prepared stick's two partitions. Reading
# the disk, as udev's probe does on a desktop, makes the kernel read the
# table of a medium that came back.
wait_parts() {
  for _ in $(seq 1 50); do
    [ -e "/sys/block/$1/${1}2" ] && return 0
    head -c 512 "/dev/$1" >/dev/null 2>&1
    sleep 0.1
  done
  return 1
}

# Waits until a disk has left /sys/block.
gone() {
  for _ in $(seq 1 50); do
    [ -e "/sys/block/$1" ] || return 0
    sleep 0.1
  done
  return 1
}

# What udev would load for the machine's devices, and fuse, which a
# desktop loads at start; file systems load on their own when mounted (the
# kernel runs modprobe).
modprobe -a virtio_pci virtio_blk xhci_pci usb_storage uas sd_mod ext4 fuse || fail "loading the modules"
mkdir -p /payload
for _ in $(seq 1 50); do [ -e /dev/vda ] && break; sleep 0.1; done
mount -t ext2 -o ro /dev/vda /payload || fail "mounting the payload"
say "UP $(cut -d' ' -f1 /proc/uptime) s"
