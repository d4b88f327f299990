#!/usr/bin/env python3
"""Draws the program's icon from packaging/wren-usb.svg: 32-bit PNGs of
256, 128, 64, 48, 32 and 16 pixels (rsvg-convert), and a Windows .ico that
holds all six as PNG images.

    make_icons.py SVG OUTDIR
writes OUTDIR/<n>.png for each size and OUTDIR/wren-usb.ico."""
import os
import struct
import subprocess
import sys

SIZES = [256, 128, 64, 48, 32, 16]


def main():
    svg, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    images = []
    for n in SIZES:
        png = os.path.join(out, f"{n}.png")
        subprocess.run(["rsvg-convert", "-w", str(n), "-h", str(n), "-f", "png", "-o", png, svg], check=True)
        with open(png, "rb") as f:
            images.append((n, f.read()))
    # ICONDIR, one ICONDIRENTRY per image, then the PNG data.
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for n, png in images:
        entries += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    with open(os.path.join(out, "wren-usb.ico"), "wb") as f:
        f.write(head + entries + data)


if __name__ == "__main__":
    main()
