#!/bin/sh
# usage: scripts/footprint-builds.sh
# The footprint tests (the programs need libc alone) in four ARM builds: the default
# cross build, one with Debian's hardening flags as a package build passes them, one
# with clang as the cross compiler, and the static musl build (static musl programs and
# nothing else). Builds only the programs and the footprint probes, in
# build-footprint/{default,hardened,clang,musl}. The last line counts the tests:
# "footprint builds: N passed, N failed" (a build that fails to configure or compile
# counts as one failed test).
#
# Options:
#   -h, --help  this text (answered, like any other argument, before anything is built)
#
# Exit status: 0 every test passed; 1 a build or test failed; 2 a bad argument.

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

case "${1:-}" in
  '') ;;
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "footprint-builds.sh: unknown option '$1' (it takes none; --help)" >&2; exit 2 ;;
esac
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)
passed=0
failed=0

# footprint_build NAME CMAKE_ARGS...: configures, builds the footprint target, runs its tests.
footprint_build() {
  name=$1; shift
  dir=build-footprint/$name
  mkdir -p "$dir"
  log=$dir/footprint.log
  if ! { cmake -S . -B "$dir" -G Ninja -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" &&
         cmake --build "$dir" -j "$jobs" --target footprint; } >"$log" 2>&1; then
    tail -n 30 "$log"
    echo "footprint $name: build failed (log: $log)"
    failed=$((failed + 1))
    return
  fi
  ctest --test-dir "$dir" -L footprint -V >"$log" 2>&1
  # What each program needs, then ctest's count.
  sed -n -e 's/^[0-9]*: .*\/\(tempcomp_[a-z]*\) needs: /\1 needs: /p' \
    -e 's/^[0-9]*: .*\/\(tempcomp_[a-z]*\): static musl$/\1: static musl/p' "$log" | sed "s/^/footprint $name: /"
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    tail -n 30 "$log"
    echo "footprint $name: no test result (log: $log)"
    failed=$((failed + 1))
    return
  fi
  total=$(echo "$line" | sed -E 's/.* out of ([0-9]+).*/\1/')
  bad=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed.*/\1/')
  [ "$bad" -eq 0 ] || grep -E 'FAIL|Failed' "$log"
  echo "footprint $name: $line"
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

footprint_build default -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake

# As debhelper builds a package for armhf: the flags of dpkg-buildflags (CPPFLAGS joined
# to the compile flags), build type None.
flags() {
  DEB_BUILD_MAINT_OPTIONS=hardening=+all CC=arm-linux-gnueabihf-gcc \
    dpkg-architecture -aarmhf -c dpkg-buildflags --get "$1"
}
if command -v dpkg-buildflags >/dev/null 2>&1; then
  cppflags=$(flags CPPFLAGS)
  footprint_build hardened -DCMAKE_BUILD_TYPE=None -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
    -DCMAKE_C_FLAGS="$(flags CFLAGS) $cppflags" -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $cppflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)"
else
  echo "footprint hardened: dpkg-buildflags missing (package dpkg-dev)"
  failed=$((failed + 1))
fi

footprint_build clang -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf-clang.cmake
footprint_build musl -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/musl-arm-linux-musleabihf.cmake

echo "footprint builds: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
