#!/bin/sh
# The sanitizer build (TEMPCOMP_SANITIZE=ON) is sanitized: the programs, the daemon and
# the test binaries all load the AddressSanitizer and UBSan runtimes, and a heap overflow
# and a signed overflow in code built with the project's flags are each reported and end
# the process (no recovery: a test cannot pass over a finding).
# usage: sanitize_test.sh READELF BIN_DIR

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*|'') echo "sanitize_test.sh: usage: sanitize_test.sh READELF BIN_DIR (--help)" >&2; exit 2 ;;
esac

set -u
readelf=$1 bin=$2
failures=0
fault() { echo "FAIL: $*"; failures=$((failures + 1)); }

for p in tempcomp_get tempcomp_set agent_sim request_test tempcomp_get_test sanitize_probe; do
  needed=$("$readelf" -d "$bin/$p" 2>&1) || { fault "cannot read $bin/$p: $needed"; continue; }
  for lib in libasan libubsan; do
    if printf '%s\n' "$needed" | grep -q "(NEEDED).*\[$lib\.so"; then echo "ok   $p needs $lib"
    else fault "$p does not need $lib (not sanitized)"; fi
  done
done

# CASE REPORT: the probe's fault, its report, a failing status and nothing printed after
# the fault.
while read -r case report; do
  out=$("$bin/sanitize_probe" "$case" 2>&1); rc=$?
  if [ "$rc" -ne 0 ] && printf '%s\n' "$out" | grep -q "$report" &&
     ! printf '%s\n' "$out" | grep -q 'not reported'; then
    echo "ok   $case: reported ($report), status $rc"
  else
    fault "$case: status $rc: $(printf '%s\n' "$out" | head -n 3)"
  fi
done <<'CASES'
heap AddressSanitizer: heap-buffer-overflow
overflow runtime error: signed integer overflow
CASES
[ "$failures" -eq 0 ] || exit 1
echo "sanitize: ok"
