#!/bin/sh
# Fails when PROGRAM needs a shared library other than the C library: the device has
# libc and its loader, nothing of the C++ or GCC runtime.
# usage: footprint_test.sh READELF PROGRAM
set -u
readelf=$1 program=$2
dyn=$("$readelf" -d "$program" 2>&1) || { echo "cannot read $program: $dyn"; exit 2; }
needed=$(printf '%s\n' "$dyn" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p')
if [ -z "$needed" ]; then
  # A static program has no dynamic section; a dynamic one always needs libc.
  if printf '%s\n' "$dyn" | grep -q 'no dynamic section'; then echo "$program: static"; exit 0; fi
  echo "$program: dynamic but needs nothing, not even libc?"; exit 2
fi
extra=$(printf '%s\n' "$needed" | grep -vx 'libc\.so\.6')
echo "$program needs:" $needed
if [ -n "$extra" ]; then
  for lib in $extra; do echo "FAIL: needs $lib (only libc.so.6 is allowed)"; done
  exit 1
fi
