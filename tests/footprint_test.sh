#!/bin/sh
# Fails when PROGRAM needs a shared library other than the C library: the device has
# libc and its loader, nothing of the C++ or GCC runtime. The loader counts only as the
# program's own interpreter (ld-linux-armhf.so.3 on the device): with the stack protector
# on, ARM programs take its guard from there.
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
