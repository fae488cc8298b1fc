#!/bin/sh
# Installs what the build and tests need, when it is missing (Debian 12).
# usage: scripts/install-deps.sh [build|test|web|bench|run|run-arm|package|image|machine|upstream]...   (default: test)
#   run: what the demo (scripts/run.sh) needs, native only; run-arm: with its --arm.
#   upstream: Buildroot's check-package and bitbake, for the packaging checks given their trees.
# Root installs with apt-get; anyone else gets the command to run. The web profile also
# installs web-tests/'s npm packages (as pinned by its package-lock.json) when missing.

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

set -eu
# sbin tools (nft, debootstrap) count as present for a normal user too.
PATH=$PATH:/usr/sbin:/sbin

need=""      # Debian packages still missing
lean=""      # missing ones installed without their Recommends (those pull in hundreds of MB)
armhf=""     # packages of the armhf architecture still missing

# want CHECK PACKAGE: CHECK is a command name or an absolute path
want() {
  case "$1" in
    /*) [ -e "$1" ] && return 0 ;;
    *) command -v "$1" >/dev/null 2>&1 && return 0 ;;
  esac
  need="$need $2"
}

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
  if [ ! -e /usr/lib/arm-linux-gnueabihf/cmake/GTest/GTestConfig.cmake ]; then armhf="libgtest-dev:armhf"; fi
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
# Static musl builds with clang (cmake/musl-*.cmake); after profile_build, which sets armhf.
profile_musl() {
  want clang++ clang
  want ld.lld lld
  want /usr/lib/llvm-14/include/c++/v1/string_view libc++-14-dev
  want /usr/lib/x86_64-linux-musl/libc.a musl-dev
  if [ ! -e /usr/lib/arm-linux-musleabihf/libc.a ]; then armhf="$armhf musl-dev:armhf"; fi
}
# The emulated ARM machine of tests/device/arm-machine.sh (it also uses profile_image's userland).
profile_machine() {
  profile_image
  want qemu-system-arm qemu-system-arm
  want mke2fs e2fsprogs
  want cpio cpio
  want depmod kmod
  want xz xz-utils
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
  want busybox busybox            # the set-up test, with a small device's tools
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
  if [ ! -e /usr/lib/arm-linux-gnueabihf/cmake/GTest/GTestConfig.cmake ]; then armhf="libgtest-dev:armhf"; fi
}
profile_package() {
  profile_build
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
  command -v diffoscope >/dev/null 2>&1 || lean="$lean diffoscope-minimal"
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
    -h|--help) sed -n '2,/^set -/p' "$0" | sed '/^set -/d; s/^# \{0,1\}//'; exit 0 ;;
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

need=$(printf '%s\n' $need | sort -u | tr '\n' ' ')
lean=$(printf '%s\n' $lean | sort -u | tr '\n' ' ')
need=${need% }
lean=${lean% }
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
apt-get update -qq
# shellcheck disable=SC2086
[ -z "$all" ] || apt-get install -y -qq $need $armhf >/dev/null
# shellcheck disable=SC2086
[ -z "$lean" ] || apt-get install -y -qq --no-install-recommends $lean >/dev/null
npm_step "$@"
