#!/bin/sh
# usage: scripts/package.sh [--native|--arm|--arm-t64|--all] [--out-dir DIR] [--version-suffix SUFFIX]
#          [-DNAME=VALUE]...
# Builds the Debian packages: tempcomp_<version>_amd64.deb natively (build-pkg/) and
# tempcomp_<version>_armhf.deb with the ARM cross compiler (build-pkg-arm/), with Debian's
# build and hardening flags, tests off, programs stripped. Prints the path of each package
# on standard output (the build's own output goes to standard error). Reproducible: the
# same sources give the same bytes in any folder, at any time, under any umask
# (SOURCE_DATE_EPOCH, unless set, is the changelog's top entry's date).
#
# Options:
#   --native, --arm  one package (native and arm work too)
#   --arm-t64        tempcomp_<version>~t64_armhf.deb (build-pkg-arm-t64/), the armhf build
#                    with 64-bit time_t as Debian 13 builds it, for Debian 13 and later; its
#                    version sorts below the plain one's (1.1.0~t64 < 1.1.0), so an apt suite
#                    that holds both gives a Debian 12 device the plain package
#   --all            every package (the default)
#   --out-dir DIR    build folders under DIR instead of the checkout
#   --version-suffix SUFFIX  a local suffix of the package version, such as +site1, for an
#                    integrator's own build
#   -DNAME=VALUE     any other CMake setting of the project
#   -h, --help       this text
# The installation's settings come from the environment, under their CMake names:
#   TEMPCOMP_HTTP_BIND TEMPCOMP_HTTP_PORT TEMPCOMP_HTTPS_PORT TEMPCOMP_HOSTS TEMPCOMP_STATIC
#   TEMPCOMP_CGI_DIR TEMPCOMP_WWW_DIR TEMPCOMP_TLS_CERT TEMPCOMP_TLS_KEY TEMPCOMP_USERS_FILE
#   TEMPCOMP_LOG_DIR TEMPCOMP_HTTP_USER TEMPCOMP_HTTP_GROUP TEMPCOMP_CERT_DEVICE_NAMES
#   TEMPCOMP_LOG_SYSLOG TEMPCOMP_PAGE_DEVICE_NAME TEMPCOMP_PAGE_LABEL TEMPCOMP_PAGE_UNIT
#   TEMPCOMP_PAGE_MIN TEMPCOMP_PAGE_MAX TEMPCOMP_PAGE_READING   (unset: the project's defaults)
# Where the standalone server listens: TEMPCOMP_HTTP_BIND=127.0.0.1 by default (the device
#   itself only); for the LAN TEMPCOMP_HTTP_BIND=all (every address, IPv4 and IPv6), 0.0.0.0
#   (every IPv4 one) or one IPv4 or IPv6 address of the device; CMake refuses any other value.
# Warnings are not errors here (a packager's compiler may warn where ours does not); the
# project's own builds make them errors. TEMPCOMP_JOBS: parallel compiles.
#
# Exit status: 0 built; 1 a tool is missing or a build failed; 2 a bad argument.

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

set -eu
umask 022   # the build's files as the package has them, whatever the caller's umask
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TEMPCOMP_JOBS:-$(nproc 2>/dev/null || echo 2)}   # TEMPCOMP_JOBS: parallel compiles

which=all
out=$top
local_suffix=""
settings=""   # -D options, one a line (values may hold spaces: TEMPCOMP_HOSTS)
nl='
'
for name in TEMPCOMP_HTTP_BIND TEMPCOMP_HTTP_PORT TEMPCOMP_HTTPS_PORT TEMPCOMP_HOSTS TEMPCOMP_STATIC \
            TEMPCOMP_CGI_DIR TEMPCOMP_WWW_DIR TEMPCOMP_TLS_CERT TEMPCOMP_TLS_KEY TEMPCOMP_USERS_FILE \
            TEMPCOMP_LOG_DIR TEMPCOMP_HTTP_USER TEMPCOMP_HTTP_GROUP TEMPCOMP_CERT_DEVICE_NAMES \
            TEMPCOMP_LOG_SYSLOG TEMPCOMP_PAGE_DEVICE_NAME TEMPCOMP_PAGE_LABEL TEMPCOMP_PAGE_UNIT \
            TEMPCOMP_PAGE_MIN TEMPCOMP_PAGE_MAX TEMPCOMP_PAGE_READING; do
  eval "set_=\${$name+x} value=\${$name-}"
  [ -z "$set_" ] || settings="$settings-D$name=$value$nl"
done
while [ $# -gt 0 ]; do
  case "$1" in
    --native|native) which=native; shift ;;
    --arm|arm) which=arm; shift ;;
    --arm-t64|arm-t64) which=arm-t64; shift ;;
    --all|all) which=all; shift ;;
    --out-dir) [ $# -ge 2 ] || { echo "package: --out-dir needs a folder" >&2; exit 2; }
               mkdir -p "$2"; out=$(cd "$2" && pwd); shift 2 ;;
    --version-suffix)
      [ $# -ge 2 ] || { echo "package: --version-suffix needs a value" >&2; exit 2; }
      # What a Debian version may hold after the upstream part, and no ~ (below the release).
      case "$2" in
        ''|*[!A-Za-z0-9.+]*) echo "package: --version-suffix '$2': letters, digits, '.' and '+' only" >&2; exit 2 ;;
      esac
      local_suffix=$2; shift 2 ;;
    -D?*=*) settings="$settings$1$nl"; shift ;;
    -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "package: unknown argument '$1' (--native, --arm, --arm-t64, --all, --out-dir DIR, --version-suffix SUFFIX, -DNAME=VALUE)" >&2; exit 2 ;;
  esac
done

for tool in cmake ninja cpack dpkg-architecture dpkg-buildflags; do
  command -v "$tool" >/dev/null 2>&1 ||
    { echo "package: $tool is missing (scripts/install-deps.sh package)" >&2; exit 1; }
done

# The time stamps in the package (archive members, file times, the gzip headers): the
# changelog's, as Debian's own builds take it.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$top/packaging/changelog" -S Timestamp) ||
    { echo "package: no date in packaging/changelog" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH
# shellcheck disable=SC2086
[ -z "$settings" ] || (IFS=$nl; set -f; printf 'package: setting %s\n' $settings >&2)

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
    # Neither the checkout's folder nor the build's ends up in the programs (debug info,
    # and so their build IDs): both read as ".".
    map="-ffile-prefix-map=$top=. -ffile-prefix-map=$dir=."
    export CFLAGS="$CFLAGS $CPPFLAGS $map" CXXFLAGS="$CXXFLAGS $CPPFLAGS $map" LDFLAGS
    # A fresh cache, so flags and options are the ones above. Chained: set -e does not
    # hold inside a subshell on the left of ||.
    IFS=$nl; set -f
    # shellcheck disable=SC2086
    set -- "$@" $settings
    unset IFS; set +f
    rm -rf "$dir" &&
    cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
      -DBUILD_TESTING=OFF -DTEMPCOMP_DEB=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF "$@" >&2 &&
    cmake --build "$dir" -j "$jobs" >&2 &&
    version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$dir/CPackConfig.cmake") &&
    (cd "$dir" && cpack -G DEB -D CPACK_DEBIAN_PACKAGE_VERSION="$version$suffix" >&2)
  ) || { echo "package: the $arch package failed" >&2; return 1; }
  version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$dir/CPackConfig.cmake")
  deb=$dir/tempcomp_${version}${suffix}_$arch.deb
  [ -f "$deb" ] || { echo "package: $deb was not made" >&2; return 1; }
  echo "$deb"
}

suffix=$local_suffix   # of the package version: ~t64 before it for the 64-bit time build
case "$which" in
  native|all) build "$(dpkg --print-architecture)" "$out/build-pkg" ;;
esac
case "$which" in
  arm|all) build armhf "$out/build-pkg-arm" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake" ;;
esac
if [ "$which" = arm-t64 ]; then
  suffix="~t64$local_suffix"
  build armhf "$out/build-pkg-arm-t64" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf-time64.cmake"
fi
