#!/usr/bin/env bash
# A stand-in for diskpart.exe in tests. It checks the two arguments ("/s"
# and the script file), keeps a copy of the script and the file's path,
# compares the script with $FAKE_DISKPART_DIR/expect when that exists
# (a difference fails with 98) and answers from:
#   reply   lines written in order; a line starting with "!" goes to
#           standard error without the "!", every other to standard output
#   code    the exit status
set -u
dir="${FAKE_DISKPART_DIR:?FAKE_DISKPART_DIR is not set}"
n=$(( $(cat "$dir/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" >"$dir/count"
printf '%s\n' "$@" >"$dir/args"
if [ "$#" -ne 2 ] || [ "$1" != "/s" ]; then
  echo "fake diskpart: unexpected arguments: $*" >&2
  exit 97
fi
if [ ! -f "$2" ]; then
  echo "fake diskpart: no script file at $2" >&2
  exit 96
fi
cp "$2" "$dir/script"
if [ -f "$dir/expect" ] && ! cmp -s "$dir/expect" "$2"; then
  echo "fake diskpart: the script differs from the expected text" >&2
  exit 98
fi
if [ -f "$dir/reply" ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in
      '!'*) printf '%s\n' "${line#!}" >&2 ;;
      *) printf '%s\n' "$line" ;;
    esac
  done <"$dir/reply"
fi
exit "$(cat "$dir/code" 2>/dev/null || echo 0)"
