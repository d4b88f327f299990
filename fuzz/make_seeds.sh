#!/bin/bash
# Seed images for the ISO fuzzer, each under 1 MiB: Rock Ridge + Joliet
# (xorriso), Joliet only and plain (genisoimage), relocated deep
# directories (genisoimage -R), a symbolic link, a long Rock Ridge name in a
# continuation area, non-ASCII names and a small installer tree.
set -euo pipefail
out=${1:?usage: make_seeds.sh DIR}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
t=$work/tree
mkdir -p "$t/live" "$t/EFI/boot" "$t/boot/grub" "$t/.disk" "$t/a/b/c/d/e/f/g/h/i/j" "$t/caf$(printf '\xc3\xa9')" "$t/empty"
echo squash >"$t/live/filesystem.squashfs"
echo efi >"$t/EFI/boot/bootx64.efi"
echo cfg >"$t/boot/grub/grub.cfg"
printf 'BIOS\x55\xaa' >"$t/boot/grub/wren-bios.img"
echo 'Wren Local 2.1 - Release amd64 20260301' >"$t/.disk/info"
echo 2.1 >"$t/wren-version.txt"
echo deep >"$t/a/b/c/d/e/f/g/h/i/j/deep.txt"
echo utf8 >"$t/caf$(printf '\xc3\xa9')/$(printf '\xc3\x9f').txt"
: >"$t/zero"
echo long >"$t/$(printf 'L%.0s' $(seq 1 230)).txt"
xorriso -as mkisofs -quiet -no-pad -R -J -o "$out/rr.iso" "$t" 2>/dev/null
genisoimage -quiet -no-pad -J -o "$out/joliet.iso" "$t" 2>/dev/null
genisoimage -quiet -no-pad -o "$out/plain.iso" "$t" 2>/dev/null
genisoimage -quiet -no-pad -R -o "$out/relocated.iso" "$t" 2>/dev/null
ln -s zero "$t/link"
xorriso -as mkisofs -quiet -no-pad -R -o "$out/symlink.iso" "$t" 2>/dev/null
ls -l "$out"
