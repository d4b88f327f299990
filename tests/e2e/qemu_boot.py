"""Booting a prepared stick's image in QEMU until the test installer's GRUB
prints its marker, under SeaBIOS and OVMF, as an IDE disk or as a USB disk;
and the choice of accelerator: KVM only when a probe boot with it works
(on some machines /dev/kvm exists but QEMU stops with "KVM internal error"),
else TCG. Shared by the end-to-end flow and the VM lane."""

import os
import subprocess
import tempfile
import time

MARKER = b"WREN-TEST-INSTALLER-BOOTED"
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"

_accel = None


def _probe_kvm():
    """Boots a one-sector program under SeaBIOS with KVM: it writes 0x21 to
    isa-debug-exit, so QEMU ends with status 67 only when the guest really
    ran."""
    sector = bytearray(512)
    code = bytes([0xB0, 0x21, 0xE6, 0xF4, 0xF4, 0xEB, 0xFD])  # mov al,0x21; out 0xf4,al; hlt; jmp hlt
    sector[:len(code)] = code
    sector[510:] = b"\x55\xaa"
    with tempfile.NamedTemporaryFile(suffix=".img") as img:
        img.write(bytes(sector))
        img.truncate(1 << 20)  # SeaBIOS ignores a disk of a few sectors
        img.flush()
        try:
            r = subprocess.run(["qemu-system-x86_64", "-machine", "q35", "-accel", "kvm", "-m", "64", "-display", "none",
                                "-nodefaults", "-no-reboot", "-monitor", "none", "-serial", "none",
                                "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
                                "-drive", f"file={img.name},format=raw,if=ide"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        except (subprocess.TimeoutExpired, OSError):
            return False
    return r.returncode == 67


def accel():
    """"kvm" when a probe boot with KVM works here, else "tcg"; probed once."""
    global _accel
    if _accel is None:
        usable = os.path.exists("/dev/kvm") and os.access("/dev/kvm", os.R_OK | os.W_OK)
        _accel = "kvm" if usable and _probe_kvm() else "tcg"
    return _accel


def boot(image, firmware, timeout, artefacts, tag, usb=False, log=print):
    """Boots the image read-only; returns (marker seen, end of the console)."""
    serial = os.path.join(artefacts, f"serial-{tag}-{firmware}{'-usb' if usb else ''}.log")
    if os.path.exists(serial):
        os.remove(serial)
    argv = ["qemu-system-x86_64", "-machine", "q35", "-m", "256", "-display", "none", "-no-reboot",
            "-snapshot", "-monitor", "none", "-serial", f"file:{serial}", "-accel", accel()]
    if usb:
        argv += ["-drive", f"file={image},format=raw,if=none,id=stick", "-device", "qemu-xhci",
                 "-device", "usb-storage,drive=stick,removable=on,bootindex=0"]
    else:
        argv += ["-drive", f"file={image},format=raw,if=ide"]
    if firmware == "uefi":
        argv += ["-drive", f"if=pflash,format=raw,readonly=on,file={OVMF_CODE}",
                 "-drive", f"if=pflash,format=raw,snapshot=on,file={OVMF_VARS}"]
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    booted = False
    try:
        while time.monotonic() - start < timeout and proc.poll() is None:
            try:
                with open(serial, "rb") as f:
                    if MARKER in f.read():
                        booted = True
                        break
            except OSError:
                pass
            time.sleep(0.5)
    finally:
        proc.kill()
        proc.wait()
    took = time.monotonic() - start
    tail = b""
    if os.path.exists(serial):
        with open(serial, "rb") as f:
            tail = f.read()[-600:]
    log(f"boot {tag} under {firmware}{' from USB' if usb else ''} ({accel()}): "
        f"{'marker seen' if booted else 'no marker'} after {took:.1f}s")
    return booted, tail.decode(errors="replace")


def boot_failures(image, artefacts, tag, bios=True, usb=False, log=print):
    """Boots under OVMF and SeaBIOS (as a USB disk as well with `usb`);
    returns what went wrong, an empty list when all is as expected. Without
    `bios` the stick must not boot under SeaBIOS."""
    wrong = []
    for firmware, as_usb in [("uefi", False), ("bios", False)] + ([("uefi", True), ("bios", True)] if usb else []):
        want = bios or firmware == "uefi"
        ok, tail = boot(image, firmware, 120 if want else 20, artefacts, tag, usb=as_usb, log=log)
        how = f"under {'OVMF' if firmware == 'uefi' else 'SeaBIOS'}{' from USB' if as_usb else ''}"
        if want and not ok:
            wrong.append(f"the {tag} stick did not boot {how}; console ends:\n{tail}")
        if not want and ok:
            wrong.append(f"the {tag} stick booted {how} although it has no BIOS boot code")
    return wrong
