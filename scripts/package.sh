#!/bin/sh
# Builds the Debian packages: tempcomp_<version>_amd64.deb natively (build-pkg/) and
# tempcomp_<version>_armhf.deb with the ARM cross compiler (build-pkg-arm/), with Debian's
# build and hardening flags, tests off, programs stripped. Prints the path of each package
# on standard output (the build's own output goes to standard error).
# --arm-t64: tempcomp_<version>+t64_armhf.deb (build-pkg-arm-t64/), the armhf build with
# 64-bit time_t as Debian 13 builds it, for Debian 13 and later.
# usage: scripts/package.sh [--native|--arm|--arm-t64|--all] [--out-dir DIR]
#   (default --all; native and arm work too; --out-dir: build folders under DIR instead of
#   the checkout)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TEMPCOMP_JOBS:-$(nproc 2>/dev/null || echo 2)}   # TEMPCOMP_JOBS: parallel compiles

which=all
out=$top
while [ $# -gt 0 ]; do
  case "$1" in
    --native|native) which=native; shift ;;
    --arm|arm) which=arm; shift ;;
    --arm-t64|arm-t64) which=arm-t64; shift ;;
    --all|all) which=all; shift ;;
    --out-dir) [ $# -ge 2 ] || { echo "package: --out-dir needs a folder" >&2; exit 2; }
               mkdir -p "$2"; out=$(cd "$2" && pwd); shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package: unknown argument '$1' (--native, --arm, --arm-t64, --all, --out-dir DIR)" >&2; exit 2 ;;
  esac
done

for tool in cmake ninja cpack dpkg-architecture dpkg-buildflags; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "package: $tool is missing (scripts/install-deps.sh package)" >&2; exit 1; }
done

# build ARCH DIR CMAKE_ARGS...: configures, builds and packages one architecture.
build() {
  arch=$1 dir=$2; shift 2
  cc=gcc
  [ "$arch" != armhf ] || cc=arm-linux-gnueabihf-gcc
  # Debian's flags for that architecture (CMake reads no CPPFLAGS: they go with the others).
  flags=$(CC=$cc DEB_BUILD_MAINT_OPTIONS=hardening=+all \
          dpkg-architecture -a "$arch" -c dpkg-buildflags --export=sh 2>/dev/null) ||
    { echo "package: no build flags for $arch" >&2; return 1; }
  (
    eval "$flags"
    export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS" LDFLAGS
    # A fresh cache, so flags and options are the ones above. Chained: set -e does not
    # hold inside a subshell on the left of ||.
    rm -rf "$dir" &&
    cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
      -DBUILD_TESTING=OFF -DTEMPCOMP_DEB=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" >&2 &&
    cmake --build "$dir" -j "$jobs" >&2 &&
    version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$dir/CPackConfig.cmake") &&
    (cd "$dir" && cpack -G DEB -D CPACK_DEBIAN_PACKAGE_VERSION="$version$suffix" >&2)
  ) || { echo "package: the $arch package failed" >&2; return 1; }
  version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$dir/CPackConfig.cmake")
  deb=$dir/tempcomp_${version}${suffix}_$arch.deb
  [ -f "$deb" ] || { echo "package: $deb was not made" >&2; return 1; }
  echo "$deb"
}

suffix=""   # of the package version: +t64 for the 64-bit time build
case "$which" in
  native|all) build "$(dpkg --print-architecture)" "$out/build-pkg" ;;
esac
case "$which" in
  arm|all) build armhf "$out/build-pkg-arm" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake" ;;
esac
if [ "$which" = arm-t64 ]; then
  suffix=+t64
  build armhf "$out/build-pkg-arm-t64" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf-time64.cmake"
fi
