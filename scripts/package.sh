#!/usr/bin/env bash
# Builds the Debian package (without its tests) from a copy of the working
# tree, so that dpkg-buildpackage's results land in OUTDIR (build-deb/ unless
# given) and not beside the repository, then checks it with lintian.
#   package.sh [OUTDIR]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
out="$(realpath -m "${1:-build-deb}")"
src="$out/src/wren-usb"
rm -rf "$out/src"
mkdir -p "$src"
# The tree as committed plus local changes, without build folders or the
# page tests' node packages.
git ls-files -z --cached --others --exclude-standard | grep -zv '^\(build\|tests/page/node_modules\)' |
  tar --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -xf - -C "$src"
rm -f "$out"/wren-usb_*.deb "$out"/wren-usb-dbgsym_*.deb "$out"/wren-usb_*.changes "$out"/wren-usb_*.buildinfo
(cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc -b -Pnocheck >"$out/build.log" 2>&1) || {
  tail -n 40 "$out/build.log"
  echo "package: dpkg-buildpackage failed (whole log: $out/build.log)" >&2
  exit 1
}
# dpkg-buildpackage leaves its results beside the source folder.
mv "$out"/src/wren-usb_* "$out"/src/wren-usb-dbgsym_* "$out"/
rm -rf "$out/src"
deb="$(ls "$out"/wren-usb_*.deb)"
echo "package: built $deb"
# No error, warning or information tag (a tag that must stay would be
# overridden in debian/wren-usb.lintian-overrides, with the reason beside it).
# Only the word scan of the executable is left out: it reads the machine code
# and hash tables as text too, and which three-letter "misspellings" it finds
# there ("teh" in one build, none in the next) changes with every build.
lintian --fail-on error,warning,info --info --display-info --suppress-tags spelling-error-in-binary \
  "$out"/wren-usb_*.changes
echo "package: lintian reports nothing"
