#!/bin/sh
# Fails when PROGRAM needs a shared library other than the C library: the device has
# libc and its loader, nothing of the C++ or GCC runtime. The loader counts only as the
# program's own interpreter (ld-linux-armhf.so.3 on the device): with the stack protector
# on, ARM programs take its guard from there.
# With --static-musl, the program must be static and built on musl: no dynamic segment
# or interpreter at all, and no ABI tag note (glibc's start files put one in every program, static too).
# usage: footprint_test.sh [--static-musl] READELF PROGRAM

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  --static-musl) ;;
  -*) echo "footprint_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
musl=false
if [ "${1-}" = --static-musl ]; then musl=true; shift; fi
readelf=$1 program=$2
dyn=$("$readelf" -d "$program" 2>&1) || { echo "cannot read $program: $dyn"; exit 2; }
if $musl; then
  # From the program headers, which both binutils' and LLVM's readelf list alike.
  headers=$("$readelf" -l "$program" 2>&1) || { echo "cannot read $program: $headers"; exit 2; }
  if printf '%s\n' "$headers" | grep -Eq '^ *(DYNAMIC|INTERP) '; then
    echo "FAIL: $program is dynamic (a static musl program has no dynamic segment or loader)"; exit 1
  fi
  notes=$("$readelf" -n "$program" 2>&1) || { echo "cannot read $program: $notes"; exit 2; }
  if printf '%s\n' "$notes" | grep -q 'NT_GNU_ABI_TAG'; then
    echo "FAIL: $program is static but built on glibc (its ABI tag note)"; exit 1
  fi
  echo "$program: static musl"; exit 0
fi
needed=$(printf '%s\n' "$dyn" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p')
if [ -z "$needed" ]; then
  # A static program has no dynamic section; a dynamic one always needs libc.
  if printf '%s\n' "$dyn" | grep -q 'no dynamic section'; then echo "$program: static"; exit 0; fi
  echo "$program: dynamic but needs nothing, not even libc?"; exit 2
fi
interp=$("$readelf" -l "$program" 2>/dev/null |
         sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
loader=${interp##*/}
echo "$program needs:" $needed ${loader:+"(interpreter $interp)"}
status=0
for lib in $needed; do
  case $lib in
    libc.so.6) ;;
    "$loader") ;;
    *) echo "FAIL: needs $lib (only libc.so.6 and the program's loader are allowed)"; status=1 ;;
  esac
done
exit "$status"
