#!/usr/bin/env bash
# A stand-in for powershell.exe in tests. It checks the argument list the
# runner must give, decodes the -EncodedCommand text (Base64 of UTF-16LE),
# checks the preamble, records the script and answers from the rules the
# test left in $FAKE_PS_DIR/rules/<NN>/ (first matching rule wins):
#   call    only the n-th call (1-based) matches
#   match   a one-line text the script must contain
#   expect  the exact script (without preamble); a difference fails with 98
#   stdout, stderr, code, sleep   the answer
set -u
dir="${FAKE_PS_DIR:?FAKE_PS_DIR is not set}"

exec 9>"$dir/lock"
flock 9
n=$(( $(cat "$dir/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" >"$dir/count"
flock -u 9

printf '%s\n' "$@" >"$dir/args.$n"
if [ "$#" -ne 6 ] || [ "$1" != "-NoProfile" ] || [ "$2" != "-NonInteractive" ] || [ "$3" != "-ExecutionPolicy" ] ||
   [ "$4" != "Bypass" ] || [ "$5" != "-EncodedCommand" ]; then
  echo "fake powershell: unexpected arguments: $*" >&2
  exit 97
fi
if ! printf '%s' "$6" | base64 -d 2>/dev/null | iconv -f UTF-16LE -t UTF-8 >"$dir/full.$n" 2>/dev/null; then
  echo "fake powershell: the command is not Base64 of UTF-16LE" >&2
  exit 96
fi
if ! head -c 123 "$dir/full.$n" | cmp -s - "$dir/preamble"; then
  echo "fake powershell: the preamble is missing" >&2
  exit 95
fi
tail -c +124 "$dir/full.$n" >"$dir/script.$n"

for rule in "$dir"/rules/*/; do
  [ -d "$rule" ] || continue
  if [ -f "$rule/call" ] && [ "$(cat "$rule/call")" != "$n" ]; then continue; fi
  if [ -f "$rule/match" ] && ! grep -qF -e "$(cat "$rule/match")" "$dir/script.$n"; then continue; fi
  if [ -f "$rule/expect" ] && ! cmp -s "$rule/expect" "$dir/script.$n"; then
    echo "fake powershell: the script differs from the expected text" >&2
    exit 98
  fi
  [ -f "$rule/sleep" ] && sleep "$(cat "$rule/sleep")"
  [ -f "$rule/stdout" ] && cat "$rule/stdout"
  [ -f "$rule/stderr" ] && cat "$rule/stderr" >&2
  exit "$(cat "$rule/code" 2>/dev/null || echo 0)"
done
echo "fake powershell: no answer for this script" >&2
exit 99
