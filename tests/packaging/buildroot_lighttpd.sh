#!/bin/sh
# Loads the configurations that the Buildroot recipe installs with a lighttpd built the way
# Buildroot's package/lighttpd/lighttpd.mk builds it: meson, every optional library off but
# the BR2_PACKAGE_LIGHTTPD_* options that deploy/buildroot/Config.in selects (read from
# packaging.kconfig's result). The selection must load; the selection less any one of its
# options must not (so each select is needed, PCRE for the =~ conditions among them).
# The lighttpd source is Debian's (apt-get source, checked by apt against the archive's
# signed index), fetched and built once into CACHE and kept while its options stay the same.
# usage: buildroot_lighttpd.sh STAGED_TARGET LIGHTTPD_SELECTED CACHE WORK
#   (TEMPCOMP_DEBIAN_MIRROR overrides the host's Debian mirror: tests/device/debian-mirror.sh)
#   STAGED_TARGET: packaging.recipe.buildroot's staged target (busybox init)
#   LIGHTTPD_SELECTED: packaging.kconfig's lighttpd-selected (SYMBOL=y lines)

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "buildroot_lighttpd.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
staged=$1 selected=$2 cache=$3 work=$4
jobs=4
failures=0
fault() { echo "FAIL: $*"; failures=$((failures + 1)); }
[ -d "$staged/etc/tempcomp" ] || { echo "FAIL: no staged target at $staged (packaging.recipe.buildroot)"; exit 1; }
[ -s "$selected" ] || { echo "FAIL: no lighttpd options at $selected (packaging.kconfig)"; exit 1; }
for t in meson ninja pkg-config apt-get; do
  command -v "$t" >/dev/null || { echo "FAIL: $t missing (scripts/install-deps.sh test)"; exit 1; }
done

# Buildroot's option -> meson option, as lighttpd.mk maps them (on / off).
meson_opt() {
  case "$1" in
    BR2_PACKAGE_LIGHTTPD_PCRE) echo "-Dwith_pcre2=$2" ;;
    BR2_PACKAGE_LIGHTTPD_OPENSSL) echo "-Dwith_openssl=$2" ;;
    BR2_PACKAGE_LIGHTTPD_ZLIB) [ "$2" = true ] && echo "-Dwith_zlib=enabled" || echo "-Dwith_zlib=disabled" ;;
    *) return 1 ;;
  esac
}
# lighttpd.mk's fixed options and the off state of every library option (1.4.69's names).
base="-Dwith_fam=disabled -Dwith_nss=false -Dwith_sasl=disabled -Dwith_xattr=false
  -Dbuild_extra_warnings=false -Dbuild_static=false -Dmoduledir=lib/lighttpd
  -Dwith_libunwind=disabled -Dwith_brotli=disabled -Dwith_bzip=disabled -Dwith_dbi=disabled
  -Dwith_gnutls=false -Dwith_krb5=disabled -Dwith_ldap=disabled -Dwith_lua=false
  -Dwith_maxminddb=disabled -Dwith_mbedtls=false -Dwith_mysql=disabled -Dwith_nettle=false
  -Dwith_pam=disabled -Dwith_pgsql=disabled -Dwith_webdav_props=disabled
  -Dwith_webdav_locks=disabled -Dwith_wolfssl=false -Dwith_zstd=disabled -Dwith_pcre=disabled
  -Dwith_pcre2=false -Dwith_openssl=false -Dwith_zlib=disabled -Dwith_xxhash=disabled"
syms=$(sed -n 's/^\(BR2_PACKAGE_LIGHTTPD_[A-Z0-9_]*\)=y$/\1/p' "$selected")
for s in $syms; do meson_opt "$s" true >/dev/null || { echo "FAIL: $s is selected, and this test has no meson option for it"; exit 1; }; done
echo "Config.in selects:" $syms

# The source, once.
src=$cache/src
if [ ! -f "$src/meson_options.txt" ]; then
  rm -rf "$cache/dl" "$src"; mkdir -p "$cache/dl/lists/partial"
  # Debian 12's lighttpd (1.4.69, the meson options below), from the device tests' mirror
  # (TEMPCOMP_DEBIAN_MIRROR, else the host's for bookworm).
  mirror=$(sh "$(dirname "$0")/../device/debian-mirror.sh")
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror bookworm main" >"$cache/dl/sources.list"
  apt="-o Dir::Etc::SourceList=$cache/dl/sources.list -o Dir::Etc::SourceParts=/dev/null -o Dir::State::Lists=$cache/dl/lists"
  # shellcheck disable=SC2086
  (cd "$cache/dl" && apt-get -q $apt update && apt-get -q $apt source --download-only lighttpd) >"$cache/dl.log" 2>&1 ||
    { cat "$cache/dl.log"; echo "FAIL: apt-get source lighttpd"; exit 1; }
  mkdir -p "$src.tmp" && tar -xf "$cache"/dl/lighttpd_*.orig.tar.xz -C "$src.tmp" --strip-components=1 &&
    mv "$src.tmp" "$src" || { echo "FAIL: unpacking the lighttpd source"; exit 1; }
fi

# build NAME OPTIONS...: lighttpd with Buildroot's options plus OPTIONS, installed in
# CACHE/NAME/root (kept while the options and the source are the same).
build() {
  name=$1; shift
  b=$cache/$name
  want="$(cat "$src/meson_options.txt" "$src/meson.build" | cksum) $base $*"
  [ -x "$b/root/usr/sbin/lighttpd" ] && [ "$(cat "$b/stamp" 2>/dev/null)" = "$want" ] && return 0
  rm -rf "$b"; mkdir -p "$b"
  # shellcheck disable=SC2086
  { meson setup --prefix=/usr $base "$@" "$b/build" "$src" &&
    ninja -C "$b/build" -j "$jobs" && DESTDIR=$b/root ninja -C "$b/build" install; } >"$b/build.log" 2>&1 ||
    { tail -n 30 "$b/build.log"; echo "FAIL: lighttpd build $name"; return 1; }
  printf '%s' "$want" >"$b/stamp"
}

# load NAME CONF: lighttpd NAME's -tt of CONF, in a root made of the staged target, that
# lighttpd's installation and the shared libraries it loads (the paths are the device's).
load() {
  root=$work/root-$1
  rm -rf "$root"; mkdir -p "$root"
  cp -a "$staged/." "$root/" && cp -a "$cache/$1/root/." "$root/" || return 2
  for f in $(ldd "$root/usr/sbin/lighttpd" "$root"/usr/lib/lighttpd/*.so 2>/dev/null |
             awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// && $1 !~ /:$/ { print $1 }' | sort -u); do
    mkdir -p "$root$(dirname "$f")" && cp -L "$f" "$root$f" || return 2
  done
  # Buildroot's skeleton users (system/skeleton/etc), and the upload folder the init script
  # makes at start.
  printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' 'www-data:x:33:33:www-data:/var/www:/bin/false' >"$root/etc/passwd"
  printf '%s\n' 'root:x:0:' 'www-data:x:33:' >"$root/etc/group"
  mkdir -p "$root/tmp" "$root/var/tmp"
  # The key and certificate that the first start makes.
  cert=$(sed -n 's/^var\.tempcomp_tls_cert *= *"\(.*\)"/\1/p' "$staged/etc/tempcomp/lighttpd.conf")
  key=$(sed -n 's/^var\.tempcomp_tls_key *= *"\(.*\)"/\1/p' "$staged/etc/tempcomp/lighttpd.conf")
  mkdir -p "$root$(dirname "$cert")" "$root$(dirname "$key")"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -days 2 \
    -keyout "$root$key" -out "$root$cert" >/dev/null 2>&1 || return 2
  printf '%s\n' 'server.document-root = "/var/www"' 'server.port = 80' \
    'include "/etc/lighttpd/conf-available/50-tempcomp.conf"' >"$root/etc/lighttpd/main.conf"
  mkdir -p "$root/dev" && : >"$root/dev/null" || return 2
  # A mount namespace of its own for /dev/null. Not root: in a user namespace, as a user
  # other than root that keeps the namespace's capabilities for the mount and the chroot
  # (lighttpd then leaves server.username be, as for any user but root).
  ns=-m
  [ "$(id -u)" -eq 0 ] || ns="-U --map-user=1000 --map-group=1000 -m --keep-caps"
  # shellcheck disable=SC2086
  unshare $ns sh -c 'mount --bind /dev/null "$1/dev/null" && exec chroot "$1" /usr/sbin/lighttpd -tt -f "$2"' \
    sh "$root" "$2"
}

mkdir -p "$work" "$cache"
opts=""
for s in $syms; do opts="$opts $(meson_opt "$s" true)"; done
# shellcheck disable=SC2086
build selected $opts || exit 1
variants="selected"
for drop in $syms; do
  n=without-$(echo "${drop#BR2_PACKAGE_LIGHTTPD_}" | tr 'A-Z_' 'a-z-')
  o=""
  for s in $syms; do
    if [ "$s" = "$drop" ]; then o="$o $(meson_opt "$s" false)"; else o="$o $(meson_opt "$s" true)"; fi
  done
  # shellcheck disable=SC2086
  build "$n" $o || exit 1
  variants="$variants $n"
done

for v in $variants; do
  for conf in /etc/tempcomp/lighttpd.conf /etc/lighttpd/main.conf; do
    case "$conf" in */main.conf) what="the snippet" ;; *) what="the standalone configuration" ;; esac
    out=$(load "$v" "$conf" 2>&1); rc=$?
    [ "$rc" -ne 2 ] || { echo "$out"; fault "could not make the root for $v"; continue; }
    if [ "$v" = selected ]; then
      if [ "$rc" -eq 0 ]; then echo "ok   $v: $what loads"; else echo "$out"; fault "$v: $what does not load"; fi
    else
      case "$v/$conf" in
        # Without TLS the snippet (no ssl.*) still loads: only the standalone one needs it.
        without-openssl/*main.conf)
          if [ "$rc" -eq 0 ]; then echo "ok   $v: $what loads (it has no TLS of its own)"
          else echo "$out"; fault "$v: $what does not load"; fi
          continue ;;
      esac
      # Refused, and for the option's own reason (pcre, or mod_openssl missing).
      reason=${v#without-}
      if [ "$rc" -ne 0 ] && echo "$out" | grep -qi "$reason"; then
        echo "ok   $v: $what is refused: $(echo "$out" | grep -i -m1 "$reason" | cut -c1-160)"
      elif [ "$rc" -ne 0 ]; then echo "$out"; fault "$v: $what is refused, but not for $reason"
      else fault "$v: $what loads, so Config.in's select of it is not needed"; fi
    fi
  done
done
[ "$failures" -eq 0 ] || { echo "buildroot lighttpd: $failures fault(s)"; exit 1; }
echo "buildroot lighttpd: ok"
