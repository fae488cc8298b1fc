#!/bin/sh
# Installs what the build and tests need, when it is missing (Debian 12).
# usage: scripts/install-deps.sh [build|test|web|bench|run|package|image|machine]...   (default: test)
# Root installs with apt-get; anyone else gets the command to run. The web profile also
# installs web-tests/'s npm packages (as pinned by its package-lock.json) when missing.
set -eu

need=""      # Debian packages still missing
armhf=""     # packages of the armhf architecture still missing

# want CHECK PACKAGE: CHECK is a command name or an absolute path
want() {
  case "$1" in
    /*) [ -e "$1" ] && return 0 ;;
    *) command -v "$1" >/dev/null 2>&1 && return 0 ;;
  esac
  need="$need $2"
}

profile_build() {
  want cmake cmake
  want ninja ninja-build
  want g++ g++
  want /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake libgtest-dev
  want arm-linux-gnueabihf-g++ g++-arm-linux-gnueabihf
  want qemu-arm qemu-user
  want unshare util-linux
  want ip iproute2
  if [ ! -e /usr/lib/arm-linux-gnueabihf/cmake/GTest/GTestConfig.cmake ]; then armhf="libgtest-dev:armhf"; fi
}
# The emulated Debian armhf userland of scripts/device-image.sh. qemu-user-static takes the
# place of qemu-user-binfmt (they conflict); qemu-user, with the qemu-arm the builds use, stays.
profile_image() {
  want debootstrap debootstrap
  want /usr/share/keyrings/debian-archive-keyring.gpg debian-archive-keyring
  want /usr/bin/qemu-arm-static qemu-user-static
  want unshare util-linux
  want ip iproute2
  want curl curl
}
# The emulated ARM machine of scripts/arm-machine.sh (it also uses profile_image's userland).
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
  want setpriv util-linux
  want dpkg-buildflags dpkg-dev   # the hardening flags of scripts/footprint-builds.sh
}
profile_web() {
  profile_test
  want chromium chromium
  want node nodejs
  want npm npm
}
profile_run() {
  profile_build
  want /usr/sbin/lighttpd lighttpd
  want /usr/lib/lighttpd/mod_openssl.so lighttpd-mod-openssl
  want openssl openssl
  want curl curl
  want ss iproute2
}
profile_package() {
  profile_build
  want dpkg-buildflags dpkg-dev
  want lintian lintian
  want make make
  want gzip gzip
}
profile_bench() {
  profile_build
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

[ $# -gt 0 ] || set -- test
for p in "$@"; do
  case "$p" in
    build|test|web|bench|run|package|image|machine) "profile_$p" ;;
    *) echo "install-deps: unknown profile '$p' (build, test, web, bench, run, package, image, machine)" >&2; exit 2 ;;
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
[ -n "${need% }" ] || [ -n "$armhf" ] || { npm_step "$@"; exit 0; }

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages:$need $armhf" >&2
  echo "Install them as root:" >&2
  [ -z "$armhf" ] || echo "  dpkg --add-architecture armhf" >&2
  echo "  apt-get update && apt-get install -y $need $armhf" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing$need $armhf"
if [ -n "$armhf" ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq $need $armhf >/dev/null
npm_step "$@"
