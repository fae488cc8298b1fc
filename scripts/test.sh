#!/bin/sh
# The whole test suite: installs what is missing, builds natively and for the device's
# ARM, and runs every test on both (ARM programs and unit tests under qemu-arm).
# usage: scripts/test.sh            (build folders: build/, build-arm/)
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc 2>/dev/null || echo 2)

scripts/install-deps.sh test || exit 1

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
}

configure_build() {
  dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >/dev/null &&
    cmake --build "$dir" -j "$jobs"
}

step "ARM build (device: armhf, run under qemu-arm)"
configure_build build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake || exit 1

step "Native build (its integration suite also drives the ARM programs)"
configure_build build -DTEMPCOMP_ARM_BIN_DIR="$top/build-arm/bin" || exit 1

step "Tests: native build"
ctest_run build
step "Tests: ARM build"
ctest_run build-arm

echo
echo "total: $passed passed, $failed failed"
exit "$fail"
