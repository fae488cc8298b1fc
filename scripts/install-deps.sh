#!/bin/sh
# usage: scripts/install-deps.sh [PROFILE]...   (default: test)
# Installs what the build and tests need, when it is missing (Debian 12). Root installs
# with apt-get; anyone else gets the command to run. The web profile also installs
# web-tests/'s npm packages (as pinned by its package-lock.json) when missing.
#
# Profiles:
#   build test web bench package image machine
#   run      what the demo (scripts/run.sh) needs, native only
#   run-arm  the same with the demo's --arm
#   upstream Buildroot's check-package and bitbake, for the packaging checks given their
#            trees (not part of the test command; gawk then becomes /usr/bin/awk)
# Options:
#   -h, --help  this text (answered, and every profile checked, before anything is installed)
#
# Exit status: 0 nothing missing, or all installed; 1 packages missing and not root, or
# an install failed; 2 an unknown profile.

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

set -eu
# sbin tools (nft, debootstrap) count as present for a normal user too.
PATH=$PATH:/usr/sbin:/sbin

wanted=""    # Debian packages the profiles need (PACKAGE or PACKAGE:ARCH)
lean=""      # installed without their Recommends when missing (those pull in hundreds of MB)

# want WHAT PACKAGE: the profile uses WHAT (a command or a file) from PACKAGE. A command on
# the PATH counts as there (it may come from another package, such as npm with some
# nodejs builds); otherwise dpkg is asked about PACKAGE itself, so that a file left by a
# removed package does not count.
want() {
  case "$1" in /*) ;; *) command -v "$1" >/dev/null 2>&1 && return 0 ;; esac
  wanted="$wanted $2"
}
# want_lean PACKAGE: PACKAGE, without its Recommends.
want_lean() { lean="$lean $1"; }

# A native build, tests included (they are configured with the programs).
profile_native() {
  want cmake cmake
  want ninja ninja-build
  want g++ g++
  want /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake libgtest-dev
}
profile_build() {
  profile_native
  want arm-linux-gnueabihf-g++ g++-arm-linux-gnueabihf
  want qemu-arm qemu-user
  want unshare util-linux
  want ip iproute2
  want /usr/lib/arm-linux-gnueabihf/cmake/GTest/GTestConfig.cmake libgtest-dev:armhf
}
# The emulated Debian armhf userland of tests/device/device-image.sh. qemu-user-static takes the
# place of qemu-user-binfmt (they conflict); qemu-user, with the qemu-arm the builds use, stays.
profile_image() {
  want debootstrap debootstrap
  want /usr/share/keyrings/debian-archive-keyring.gpg debian-archive-keyring
  want /usr/bin/qemu-arm-static qemu-user-static
  want unshare util-linux
  want ip iproute2
  want curl curl
  want systemd-analyze systemd   # verifies the package's units against the image (--root)
}
# Static musl builds with clang (cmake/musl-*.cmake).
profile_musl() {
  want clang++ clang
  want ld.lld lld
  want /usr/lib/llvm-14/include/c++/v1/string_view libc++-14-dev
  want /usr/lib/x86_64-linux-musl/libc.a musl-dev
  want /usr/lib/arm-linux-musleabihf/libc.a musl-dev:armhf
}
# The emulated ARM machine of tests/device/arm-machine.sh (it also uses profile_image's userland).
profile_machine() {
  profile_image
  want qemu-system-arm qemu-system-arm
  want mke2fs e2fsprogs
  want cpio cpio
  want depmod kmod
  want xz xz-utils
  want openssl openssl   # tests/device/systemd-machine.sh: the device's certificate
  want python3 python3   # a free port for the forward
}
profile_test() {
  profile_build
  profile_musl
  profile_image
  profile_machine
  want clang++ clang
  want /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a libclang-rt-14-dev
  want curl curl
  want jq jq
  want /usr/sbin/lighttpd lighttpd
  want /usr/lib/lighttpd/mod_openssl.so lighttpd-mod-openssl
  want openssl openssl
  want nft nftables
  want logger bsdutils          # the log case marks its place in the syslog stand-in
  want script bsdutils          # the set-up test types the password at a terminal
  want /usr/bin/python3 python3 # the slow clients of the guard test
  want setpriv util-linux
  want busybox busybox            # the set-up and logger tests, with a small device's tools
  want gawk gawk                  # the logger test, with each awk (awk itself stays as it was)
  want mawk mawk
  want dash dash
  want bash bash
  want faketime faketime          # the certificate test: a first start with the clock at 1970
  want dpkg-buildflags dpkg-dev   # the hardening flags of scripts/footprint-builds.sh
}
profile_web() {
  profile_test
  want chromium chromium
  want node nodejs
  want npm npm
}
profile_run() {
  profile_native
  want unshare util-linux
  want /usr/sbin/lighttpd lighttpd
  want /usr/lib/lighttpd/mod_openssl.so lighttpd-mod-openssl
  want openssl openssl
  want curl curl
  want ss iproute2
}
profile_run_arm() {
  profile_run
  want arm-linux-gnueabihf-g++ g++-arm-linux-gnueabihf
  want qemu-arm qemu-user
  want /usr/lib/arm-linux-gnueabihf/cmake/GTest/GTestConfig.cmake libgtest-dev:armhf
}
profile_package() {
  profile_build
  profile_musl   # packaging.deb.arch: the static musl ARM package
  want dpkg-buildflags dpkg-dev
  want lintian lintian
  want make make
  want gzip gzip
  want rsync rsync   # the source as Buildroot copies it (packaging.recipe.buildroot*)
  want /usr/lib/python3/dist-packages/kconfiglib.py python3-kconfiglib
  want reuse reuse
  # lighttpd built the way Buildroot builds it (packaging.buildroot.lighttpd)
  want meson meson
  want /usr/include/pcre2.h libpcre2-dev
  want /usr/include/openssl/ssl.h libssl-dev
  want pkg-config pkgconf
  want systemctl systemd   # preset-all on the staged Buildroot target
  # its report when two package builds differ; the full package's Recommends are ~2 GB
  command -v diffoscope >/dev/null 2>&1 || want_lean diffoscope-minimal
}
# packaging.buildroot.check_package and packaging.yocto.bitbake, which run only where a
# Buildroot, OE-core and bitbake tree is given: check-package's Python modules, the en_US
# locale source bitbake needs (made in the test's folder) and the host tools OE-core's
# HOSTTOOLS names that a Debian 12 machine may lack (gawk becomes /usr/bin/awk).
profile_upstream() {
  want /usr/lib/python3/dist-packages/magic/__init__.py python3-magic
  want flake8 flake8
  want /usr/share/i18n/locales/en_US locales
  want unshare util-linux
  want git git
  for t in chrpath diffstat file cpio gawk wget zstd; do want "$t" "$t"; done
  want rpcgen rpcsvc-proto
}
profile_bench() {
  profile_build
  profile_musl
  want hyperfine hyperfine
  want valgrind valgrind
  want /usr/bin/time time
  want wrk wrk
  want /usr/sbin/lighttpd lighttpd
  want /usr/lib/lighttpd/mod_openssl.so lighttpd-mod-openssl
  want openssl openssl
  want gcc gcc
  want curl curl
  want jq jq
}

# --help first, and every argument checked, before anything is looked at or installed.
for p in "$@"; do
  case "$p" in
    -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
    build|test|web|bench|run|run-arm|package|image|machine|upstream) ;;
    *) echo "install-deps: unknown profile '$p' (build, test, web, bench, run, run-arm, package, image, machine, upstream; --help)" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || set -- test
for p in "$@"; do
  case "$p" in
    run-arm) profile_run_arm ;;
    *) "profile_$p" ;;
  esac
done

# npm_step: web-tests/node_modules as its package-lock.json pins it (after node and npm are
# there): every locked package installed at its locked version, else npm ci.
npm_step() {
  case " $* " in *" web "*) ;; *) return 0 ;; esac
  web=$(cd "$(dirname "$0")/../web-tests" && pwd)
  stale=$(cd "$web" && node -e '
    const lock = require("./package-lock.json");
    const stale = Object.entries(lock.packages).filter(([p]) => p.startsWith("node_modules/"))
      .filter(([p, m]) => { try { return require(`./${p}/package.json`).version !== m.version; } catch (e) { return true; } })
      .map(([p, m]) => `${p.slice("node_modules/".length)}@${m.version}`);
    process.stdout.write(stale.join(" "));')
  [ -z "$stale" ] && return 0
  echo "install-deps: npm ci in web-tests ($stale)"
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
}

# What dpkg holds as installed, of the packages asked for ("ii  NAME:ARCH" lines).
nl='
'
native=$(dpkg --print-architecture)
# shellcheck disable=SC2086
names=$(printf '%s\n' $wanted $lean | sed 's/:.*//' | sort -u)
# shellcheck disable=SC2086
status=$nl$(dpkg-query -W -f '${db:Status-Abbrev} ${Package}:${Architecture}\n' $names 2>/dev/null || :)$nl
installed() {
  case "$1" in *:*) q=$1 ;; *) q=$1:$native ;; esac
  case "$status" in *"${nl}ii  $q$nl"* | *"${nl}ii  ${1%%:*}:all$nl"*) return 0 ;; esac
  return 1
}
need="" armhf=""
for p in $wanted; do
  installed "$p" && continue
  case "$p" in *:armhf) armhf="$armhf $p" ;; *) need="$need $p" ;; esac
done
missing_lean=""
for p in $lean; do
  installed "$p" || missing_lean="$missing_lean $p"
done
need=$(printf '%s\n' $need | sort -u | tr '\n' ' ')
armhf=$(printf '%s\n' $armhf | sort -u | tr '\n' ' ')
lean=$(printf '%s\n' $missing_lean | sort -u | tr '\n' ' ')
need=${need% } armhf=${armhf% } lean=${lean% }
[ -n "$need" ] || [ -n "$armhf" ] || [ -n "$lean" ] || { npm_step "$@"; exit 0; }
# shellcheck disable=SC2086
all=$(echo $need $armhf)

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: $all${lean:+ $lean}" >&2
  echo "Install them as root:" >&2
  [ -z "$armhf" ] || echo "  dpkg --add-architecture armhf" >&2
  [ -z "$all" ] || echo "  apt-get update && apt-get install -y $all" >&2
  [ -z "$lean" ] || echo "  apt-get install -y --no-install-recommends $lean" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing $all${lean:+ $lean}"
if [ -n "$armhf" ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
# Installing gawk makes it `awk` through the alternatives; what awk means stays as it was
# (mawk on a fresh Debian), so that no test runs with another awk than the machine's own.
awk_was=$(readlink -f /etc/alternatives/awk 2>/dev/null || :)
apt-get update -qq
# shellcheck disable=SC2086
[ -z "$all" ] || apt-get install -y -qq $need $armhf >/dev/null
# shellcheck disable=SC2086
[ -z "$lean" ] || apt-get install -y -qq --no-install-recommends $lean >/dev/null
if [ -n "$awk_was" ] && [ "$(readlink -f /etc/alternatives/awk 2>/dev/null)" != "$awk_was" ]; then
  update-alternatives --quiet --set awk "$awk_was"
fi
npm_step "$@"
