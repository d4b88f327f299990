#!/usr/bin/env bash
# Installs everything the build, the tests and the program need on Debian 12
# (with --fuzz, also the compiler of the fuzzing lane).
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config ninja-build
  libgtest-dev libgmock-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  libblkid-dev libfdisk-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # the Unicode case tables, generated at build time
  unicode-data
  # Windows cross-compile lane, and its tests under Wine (GoogleTest built
  # from Debian's source package, googletest, with the cross compilers)
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix googletest wine64
  # sanitizer and fuzzing lanes
  clang libclang-rt-14-dev
  python3
  # disk tools used by the Linux backend and the disk tests
  util-linux fdisk dosfstools exfatprogs mtools fusefat exfat-fuse fuse3 kmod
  # the disk tests' fault-injecting FUSE file (a stick that drops writes)
  libfuse3-dev
  # the preparation benchmark's baseline (fuser)
  psmisc
  # test fixtures: ISO images, GRUB boot code, certificates
  xorriso genisoimage grub-pc-bin grub-efi-amd64-bin grub-common openssl curl
  # the window under a virtual display, its screenshot, its WebDriver and
  # the page tests; the icons are drawn from the page's brand mark
  xvfb xauth dbus dbus-x11 chromium x11-utils imagemagick webkit2gtk-driver nodejs
  # the window as a user on a Wayland display (Weston's headless back end)
  weston
  librsvg2-bin python3-gi gir1.2-gtk-3.0 gir1.2-webkit2-4.1
  # the end-to-end flow: the erase question answered through the
  # accessibility tree, and the prepared stick booted under SeaBIOS and OVMF
  at-spi2-core python3-pyatspi qemu-system-x86 ovmf
  # the VM lane's guest: busybox, dmsetup for its holder scenarios, and the
  # kernel package (and mdadm) fetched with apt-get download, never
  # installed (dpkg, kmod's depmod); the payload disk is ext2
  busybox-static dmsetup e2fsprogs
  # the Debian package: its build, its checks, and the clean Debian tree
  # it is installed into for its test
  debhelper dpkg-dev fakeroot lintian appstream desktop-file-utils mmdebstrap
)

# The optional fuzzing lane needs clang 16: clang 14 cannot compile
# libstdc++ 12's std::expected.
if [ "${1:-}" = "--fuzz" ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != "installed" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node packages of the page tests (playwright-core drives Debian's chromium).
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$here/tests/page/package-lock.json" ] && { [ ! -d "$here/tests/page/node_modules/playwright-core" ] || [ ! -d "$here/tests/page/node_modules/axe-core" ]; }; then
  (cd "$here/tests/page" && npm ci --no-audit --no-fund --loglevel=error)
fi
