#!/bin/sh
# usage: scripts/test.sh
# The whole test suite: installs what is missing, builds natively and for the device's
# ARM, and runs every test on both (ARM programs and unit tests under qemu-arm). Build
# folders: build/, build-arm/, build-arm-t64/, build-musl/, ... The last line is
# "total: N passed, N failed".
#
# Options:
#   -h, --help  this text (answered, like any other argument, before anything is installed)
#
# Exit status: 0 every test passed; 1 a build or test failed; 2 a bad argument.

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

case "${1:-}" in
  '') ;;
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "test.sh: unknown option '$1' (it takes none; --help)" >&2; exit 2 ;;
esac
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)

scripts/install-deps.sh test || exit 1
scripts/install-deps.sh web || exit 1   # chromium, node and npm for the browser tests
scripts/install-deps.sh package || exit 1   # dpkg-dev and lintian for the packaging tests (label packaging)

fail=0
passed=0
failed=0

step() { echo; echo "== $*"; }

# ctest_run DIR: runs one build's tests and adds its counts to the totals.
ctest_run() {
  log=$(mktemp)
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --timeout 300 | tee "$log"
  rc=$?
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  rm -f "$log"
  if [ -z "$line" ]; then fail=1; return; fi
  total=$(echo "$line" | sed -E 's/.* out of ([0-9]+).*/\1/')
  bad=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed.*/\1/')
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  [ "$rc" -eq 0 ] || fail=1
  [ "$bad" -eq 0 ] || fail=1   # rc is tee's: a failing ctest alone would not show in it
}

# suite TITLE DIR CMAKE_ARGS...: configures and builds DIR, then runs its tests.
suite() {
  title=$1 dir=$2; shift 2
  step "$title: build ($dir)"
  if ! { cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >/dev/null &&
         cmake --build "$dir" -j "$jobs"; }; then
    echo "$title: build failed" >&2
    fail=1
    return
  fi
  step "$title: tests"
  ctest_run "$dir"
}

# The ARM builds come first: the native integration suite also drives their programs.
suite "ARM (armhf, under qemu-arm)" build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
suite "ARM, 64-bit time (armhf, _TIME_BITS=64, under qemu-arm)" build-arm-t64 -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf-time64.cmake
# Static musl builds with clang: their own tests are the footprint's; the native
# integration suite drives their programs (musl.*, muslarm.* under qemu-arm).
suite "musl (x86_64, static, clang)" build-musl -DCMAKE_TOOLCHAIN_FILE=cmake/musl-x86_64.cmake
suite "musl ARM (armhf, static, clang)" build-musl-arm -DCMAKE_TOOLCHAIN_FILE=cmake/musl-arm-linux-musleabihf.cmake
suite "Native" build -DTEMPCOMP_ARM_BIN_DIR="$top/build-arm/bin" -DTEMPCOMP_ARM_T64_BIN_DIR="$top/build-arm-t64/bin" \
  -DTEMPCOMP_MUSL_BIN_DIR="$top/build-musl/bin" -DTEMPCOMP_MUSL_ARM_BIN_DIR="$top/build-musl-arm/bin"
suite "Fuzz (clang, ASan+UBSan)" build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DTEMPCOMP_FUZZ=ON -DBUILD_TESTING=OFF
cat build-fuzz/fuzz/*.summary 2>/dev/null   # executions of each fuzzer (ctest hides passing output)
suite "Sanitizers (ASan+UBSan)" build-asan -DTEMPCOMP_SANITIZE=ON

# script_run TITLE COMMAND...: a script that prints one line per check and, last,
# "NAME: N passed, N failed"; its counts go into the totals (no such line: one failure).
script_run() {
  title=$1; shift
  step "$title"
  log=$(mktemp)
  "$@" 2>&1 | tee "$log"
  line=$(grep -E '^[a-z -]+: [0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1)
  rm -f "$log"
  if [ -z "$line" ]; then failed=$((failed + 1)); fail=1; return; fi
  good=$(echo "$line" | sed -E 's/.*: ([0-9]+) passed.*/\1/')
  bad=$(echo "$line" | sed -E 's/.* ([0-9]+) failed$/\1/')
  passed=$((passed + good))
  failed=$((failed + bad))
  [ "$bad" -eq 0 ] || fail=1
}

# Footprint in three ARM builds (default, Debian's hardening flags, clang).
script_run "Footprint builds" scripts/footprint-builds.sh
# The armhf package in an emulated Debian 12 armhf userland (built to answer to device.local).
script_run "Device image (Debian 12 armhf userland under qemu-user-static)" tests/device/device-image.sh --name device.local
# The 64-bit time armhf package in an emulated Debian 13 armhf userland.
script_run "Device image (Debian 13 armhf userland, 64-bit time package)" tests/device/device-image.sh --suite trixie
# Both ARM builds' unit tests and integration drivers on a real 32-bit ARM kernel (Debian 12's).
script_run "ARM machine (Debian 12 armhf kernel under qemu-system-arm)" tests/device/arm-machine.sh
# The package booted with systemd as PID 1 (Debian 12 and 13, a second boot, a read-only
# root, a clock at 1970) and under a plain init with the init script.
script_run "systemd machine (the units booted on Debian 12 and 13 under qemu-system-arm)" tests/device/systemd-machine.sh

echo
echo "total: $passed passed, $failed failed"
exit "$fail"
