#!/bin/sh
# deploy/page-settings.cmake: settings.json is valid JSON holding each text as given,
# whatever characters it has, and a text the page could not use is refused at configure
# time with a message that names the setting.
# usage: page_settings_test.sh CMAKE WORK_DIR

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "page_settings_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
cmake=$1 work=$2
top=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$work" && mkdir -p "$work" || exit 1
failures=0
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

# written NAME VALUE: the setting written, read back by a JSON parser, equals VALUE.
written() {
  rm -f "$work/s.json"
  if ! "$cmake" "-D$1=$2" -DOUT="$work/s.json" -P "$top/deploy/page-settings.cmake" >"$work/out" 2>&1; then
    fail "$1 $(printf '%s' "$2" | od -c | head -n 1): refused: $(cat "$work/out")"; return
  fi
  key=$(case "$1" in *DEVICE_NAME) echo device ;; *LABEL) echo label ;; *UNIT) echo unit ;; *MIN) echo min ;; *MAX) echo max ;; *READING) echo reading ;; esac)
  if printf '%s' "$2" | python3 -c 'import json, sys
got = json.load(open(sys.argv[1]))[sys.argv[2]]
want = sys.stdin.buffer.read().decode()
sys.exit(0 if got == (want if isinstance(got, str) else int(want)) else 1)' "$work/s.json" "$key"; then
    pass "$1: $(printf '%s' "$2" | tr '\n' '|') written as valid JSON, as given"
  else
    fail "$1: $(printf '%s' "$2" | tr '\n' '|') -> $(cat "$work/s.json")"
  fi
}
nl='
'
for setting in TEMPCOMP_PAGE_DEVICE_NAME TEMPCOMP_PAGE_LABEL TEMPCOMP_PAGE_UNIT; do
  written "$setting" 'a;b'
  written "$setting" ';;'
done
written TEMPCOMP_PAGE_LABEL 'NTC offset "PT100"; \n \\ </script>'
written TEMPCOMP_PAGE_LABEL "two${nl}lines"
written TEMPCOMP_PAGE_LABEL "$(printf 'carriage\rreturn')"
written TEMPCOMP_PAGE_LABEL "$(printf 'tab\there')"
written TEMPCOMP_PAGE_LABEL 'Température Öl 温度'
# 80 characters of two bytes each: the limit counts characters.
written TEMPCOMP_PAGE_LABEL "$(printf '°%.0s' $(seq 80))"
written TEMPCOMP_PAGE_DEVICE_NAME 'Monitor "7" <b>; \x'
written TEMPCOMP_PAGE_DEVICE_NAME "$(printf 'x%.0s' $(seq 80))"
written TEMPCOMP_PAGE_UNIT '0123456789abcdef'
# The ends of what the device stores, and zero.
for v in -21474836 21474836 0; do
  written TEMPCOMP_PAGE_MIN "$v"
  written TEMPCOMP_PAGE_MAX "$v"
done
written TEMPCOMP_PAGE_READING value
written TEMPCOMP_PAGE_READING divided
# A range of one value: min equal to max is no contradiction.
rm -f "$work/s.json"
if "$cmake" -DTEMPCOMP_PAGE_MIN=7 -DTEMPCOMP_PAGE_MAX=7 -DOUT="$work/s.json" -P "$top/deploy/page-settings.cmake" >"$work/out" 2>&1 &&
   python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); sys.exit(0 if (s["min"], s["max"]) == (7, 7) else 1)' "$work/s.json"; then
  pass "TEMPCOMP_PAGE_MIN = TEMPCOMP_PAGE_MAX = 7: written"
else
  fail "TEMPCOMP_PAGE_MIN = TEMPCOMP_PAGE_MAX = 7: $(cat "$work/out" "$work/s.json" 2>/dev/null)"
fi

# refused NAME VALUE PATTERN [-DOTHER=...]: configure stops, its message matches PATTERN, no file.
refused() {
  rm -f "$work/s.json"
  if "$cmake" "-D$1=$2" ${4:+"$4"} -DOUT="$work/s.json" -P "$top/deploy/page-settings.cmake" >"$work/out" 2>&1; then
    fail "$1 '$2': accepted"
  elif ! grep -q "$3" "$work/out" || [ -e "$work/s.json" ]; then
    fail "$1 '$2': message does not say '$3' (or a file was written): $(cat "$work/out")"
  else
    pass "$1 '$(printf '%s' "$2" | cut -c1-20)': refused ($3)"
  fi
}
refused TEMPCOMP_PAGE_LABEL ' ' 'TEMPCOMP_PAGE_LABEL: blank'
refused TEMPCOMP_PAGE_LABEL "$nl" 'TEMPCOMP_PAGE_LABEL: blank'
refused TEMPCOMP_PAGE_LABEL "$(printf 'x%.0s' $(seq 81))" 'TEMPCOMP_PAGE_LABEL: 81 characters; at most 80'
refused TEMPCOMP_PAGE_DEVICE_NAME "$(printf 'x%.0s' $(seq 81))" 'TEMPCOMP_PAGE_DEVICE_NAME: 81 characters; at most 80'
refused TEMPCOMP_PAGE_UNIT 'degrees Celsius!!' 'TEMPCOMP_PAGE_UNIT: 17 characters; at most 16'
# Control characters, DEL among them, in every text: none is shown as it was meant.
for setting in TEMPCOMP_PAGE_DEVICE_NAME TEMPCOMP_PAGE_LABEL TEMPCOMP_PAGE_UNIT; do
  refused "$setting" "$(printf 'bell\007')" 'control characters'
  refused "$setting" "$(printf 'rub\177out')" 'control characters'
done
refused TEMPCOMP_PAGE_LABEL "$(printf '°%.0s' $(seq 81))" 'TEMPCOMP_PAGE_LABEL: 81 characters; at most 80'
refused TEMPCOMP_PAGE_MIN '1;2' 'TEMPCOMP_PAGE_MIN'
for v in -21474837 21474837 -2147483648 1.5 01 ' 5'; do
  refused TEMPCOMP_PAGE_MIN "$v" "TEMPCOMP_PAGE_MIN: '$v' is not a whole raw value"
  refused TEMPCOMP_PAGE_MAX "$v" "TEMPCOMP_PAGE_MAX: '$v' is not a whole raw value"
done
refused TEMPCOMP_PAGE_MIN 500 'TEMPCOMP_PAGE_MIN 500 is above TEMPCOMP_PAGE_MAX -500' -DTEMPCOMP_PAGE_MAX=-500
refused TEMPCOMP_PAGE_READING 'divided;value' 'TEMPCOMP_PAGE_READING'

echo "page settings: $failures failed"
[ "$failures" -eq 0 ]
