"""The program's real window in the guest, as the user, against the guest's
own udisks2 (udisks_guest.py), with a desktop's password prompt
(password_guest.py): polkit's text agent is registered for the window's
process as soon as it runs, and the typist answers it.

The web engine, the X server, Python and their libraries are not copied into
the initramfs: the build machine's root is shared read-only over virtio-9p
and the window runs in a chroot of it, whose /proc, /sys, /dev, /run (the
guest's system bus, udisks2's state) and /media (udisks2's mounts, shared
both ways) are the guest's own, with a fresh /tmp and home. A second 9p
share, writable, takes the flow's screenshots and logs back to the host.
"""

import os
import shutil
import subprocess

import vm

MODULES = ["9p", "9pnet_virtio"]
HOST_TOOLS = ["WebKitWebDriver", "Xvfb", "xvfb-run", "xauth", "dbus-run-session", "setpriv", "/usr/bin/python3"]


def unavailable(window):
    """Why the build machine cannot run the window scenario, or None."""
    if not window or not os.access(window, os.X_OK):
        return "the program (wren-usb) was not given or not built"
    for tool in HOST_TOOLS:
        if not shutil.which(tool):
            return f"{tool} is not installed (bash scripts/setup.sh installs it)"
    if subprocess.run(["/usr/bin/python3", "-c", "import pyatspi"], capture_output=True).returncode != 0:
        return "python3-pyatspi is not installed (bash scripts/setup.sh installs it)"
    devices = subprocess.run(["qemu-system-x86_64", "-device", "help"], capture_output=True).stdout.decode()
    if "virtio-9p-pci" not in devices:
        return "this QEMU has no virtio-9p device"
    return None


def qemu_args(artefacts):
    """The build machine's root, read-only, and the artefact folder."""
    return ["-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
            "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
            "-fsdev", f"local,id=artefacts,path={artefacts},security_model=none,multidevs=remap",
            "-device", "virtio-9p-pci,fsdev=artefacts,mount_tag=artefacts"]


# The guest's side. host_root makes /host the build machine's root with the
# guest's own kernel interfaces, services and mounts; as_user runs a command
# there as uid 1000 in a clean environment.
GUEST = r"""
host_root() {
  modprobe -a 9p 9pnet_virtio || fail "loading the 9p modules"
  ip link set lo up || fail "bringing up the loopback interface"  # WebDriver speaks HTTP on 127.0.0.1
  mkdir -p /host /artefacts /dev/shm /media /run/user/1000
  mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /host || fail "mounting the host's root"
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 artefacts /artefacts || fail "mounting the artefact folder"
  chmod 1777 /artefacts
  mount -t tmpfs -o mode=1777 shm /dev/shm
  mount -t proc proc /host/proc
  mount --rbind /sys /host/sys
  mount --rbind /dev /host/dev
  mount --bind /run /host/run
  mount --bind /media /media && mount --make-rshared /media && mount --rbind /media /host/media \
    || fail "sharing /media"
  mount -t tmpfs -o mode=1777 tmp /host/tmp
  mkdir -p /host/tmp/artefacts && mount --bind /artefacts /host/tmp/artefacts
  mount -t tmpfs -o mode=0755 home /host/home
  mkdir -p /host/home/wren/Downloads /host/home/wren/.config/gtk-3.0
  # The user's setting for fewer animations, which the page follows: a
  # spinner drawn sixty times a second would take the emulated processor
  # from udev and udisks2.
  printf '[Settings]\ngtk-enable-animations=0\n' >/host/home/wren/.config/gtk-3.0/settings.ini
  chown -R 1000:1000 /host/home/wren /run/user/1000
  chmod 0700 /run/user/1000
  mount --bind /etc/passwd /host/etc/passwd
  mount --bind /etc/group /host/etc/group
  say "HOST ROOT $(cut -d' ' -f1 /proc/uptime) s"
}

# program_pid NAME: the process of the user's program NAME (its name as the
# kernel keeps it), once it runs.
program_pid() {
  for _ in $(seq 1 600); do
    for f in $(grep -lxs "$1" /proc/[0-9]*/comm); do
      d=${f%/comm}
      [ "$(awk '/^Uid:/ { print $2 }' "$d/status" 2>/dev/null)" = 1000 ] && { echo "${d#/proc/}"; return 0; }
    done
    sleep 0.5
  done
  return 1
}

as_user() {
  chroot /host /usr/bin/env -i HOME=/home/wren USER=wren LOGNAME=wren PATH=/usr/local/bin:/usr/bin:/bin \
    XDG_RUNTIME_DIR=/run/user/1000 LANG=C.UTF-8 \
    /usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups "$@"
}
"""


def steps(window, name, password):
    """The whole flow through the window; the administrator's password is
    asked for once, when the preparation opens the stick, and typed right."""
    flow = os.path.join(os.path.dirname(os.path.abspath(__file__)), "window_flow.py")
    comm = os.path.basename(window)[:15]  # the kernel keeps 15 characters of a program's name
    return f"""
s=$(wait_stick) || fail "the stick did not appear"
say "STICK $s"
start_udisks
password_user '{password}'
host_root
cp /payload/installer.iso /host/home/wren/Downloads/ && chown 1000:1000 /host/home/wren/Downloads/installer.iso \\
  || fail "putting the image in Downloads"
# The window is started by the web driver inside the flow: the agent is
# registered for it from here once it runs, and the flow waits for that
# (the marker in its /tmp) before it starts the preparation.
agent_begin '{password}'
(pid=$(program_pid '{comm}') || {{ echo "the window's process did not appear"; exit 1; }}
 agent_for $pid || exit 1
 : >/host/tmp/agent.registered
 say "AGENT FOR $pid $(cut -d' ' -f1 /proc/uptime) s") &
watcher=$!
as_user /usr/bin/xvfb-run -a -s "-screen 0 1280x900x24" /usr/bin/dbus-run-session -- \\
  /usr/bin/python3 -u {flow} {window} installer.iso "{name}" /tmp/artefacts /tmp/agent.registered 2>&1 \\
  | tee /tmp/flow.log
kill $watcher 2>/dev/null
agent_end
grep -q "^window flow: passed" /tmp/flow.log || {{
  echo "udisksd:"; tail -30 /tmp/udisksd.log; echo "polkitd:"; tail -10 /tmp/polkitd.log
  fail "the window flow"
}}
[ "$(agent_asked)" = 1 ] || fail "the agent asked $(agent_asked) times during the window's flow"
grep -q "AUTHENTICATION COMPLETE" /tmp/agent.log || fail "the agent did not complete the authentication"
gone $s || fail "$s is still in /sys/block after the eject"
say "ASKED ONCE, GONE $s"
"""
