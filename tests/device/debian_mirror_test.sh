#!/bin/sh
# tests/device/debian-mirror.sh against apt sources of each form, each in its own mount
# namespace with a fixture bind-mounted over /etc/apt: the deb822 entry for bookworm (not
# the security archive, not another suite), the one-line form's, the built-in default,
# and TEMPCOMP_DEBIAN_MIRROR over them all; then the same for tests/packaging/buildroot_lighttpd.sh's
# download of lighttpd's source.
# usage: debian_mirror_test.sh WORK_DIR

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*|'') echo "debian_mirror_test.sh: usage: debian_mirror_test.sh WORK_DIR (--help)" >&2; exit 2 ;;
esac

set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$1
rm -rf "$work" && mkdir -p "$work" || exit 1
work=$(cd "$work" && pwd)
failures=0

# expect WHAT SOURCES WANT [ENV=VALUE]: the mirror printed with $work/SOURCES as /etc/apt.
expect() {
  what=$1 sources=$2 want=$3; shift 3
  got=$(env -u TEMPCOMP_DEBIAN_MIRROR "$@" unshare --map-root-user --mount sh -c \
    'mount --bind "$1" /etc/apt && exec sh "$2"' sh "$work/$sources" "$top/tests/device/debian-mirror.sh" 2>&1)
  if [ "$got" = "$want" ]; then echo "ok   $what: $want"
  else echo "FAIL $what: '$got', not $want"; failures=$((failures + 1)); fi
}
mkdir -p "$work/deb822/sources.list.d" "$work/one-line/sources.list.d" "$work/none/sources.list.d"
cat >"$work/deb822/sources.list.d/debian.sources" <<'SOURCES'
Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main

Types: deb
URIs: http://other.example/debian
Suites: trixie
Components: main

Types: deb
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
SOURCES
cp "$work/deb822/sources.list.d/debian.sources" "$work/one-line/sources.list.d/"
sed -i 's/bookworm/buster/g' "$work/one-line/sources.list.d/debian.sources"
printf '%s\n' '# deb http://commented.example/debian bookworm main' \
  'deb http://security.example/debian-security bookworm-security main' \
  'deb http://lines.example/debian bookworm main' >"$work/one-line/sources.list"

expect "deb822, after the security archive and another suite" deb822 http://mirror.example/debian
expect "one-line, no deb822 entry for bookworm" one-line http://lines.example/debian
expect "no sources" none http://deb.debian.org/debian
expect "TEMPCOMP_DEBIAN_MIRROR" deb822 http://set.example/debian TEMPCOMP_DEBIAN_MIRROR=http://set.example/debian

# tests/packaging/buildroot_lighttpd.sh fetches its lighttpd source from the same mirror:
# its apt source list, written before the download, which fails here (a network namespace
# of its own, nothing reachable).
mkdir -p "$work/br/staged/etc/tempcomp"
echo BR2_PACKAGE_LIGHTTPD_OPENSSL=y >"$work/br/selected"
# br_expect WHAT SOURCES WANT [ENV=VALUE]
br_expect() {
  what=$1 sources=$2 want=$3; shift 3
  rm -rf "$work/br/cache" "$work/br/work"
  env -u TEMPCOMP_DEBIAN_MIRROR "$@" timeout 60 unshare --map-root-user --mount --net sh -c \
    'mount --bind "$1" /etc/apt && shift && exec sh "$@"' sh "$work/$sources" \
    "$top/tests/packaging/buildroot_lighttpd.sh" "$work/br/staged" "$work/br/selected" \
    "$work/br/cache" "$work/br/work" >"$work/br/log" 2>&1
  got=$(awk '$1 == "deb-src" { print $3 }' "$work/br/cache/dl/sources.list" 2>/dev/null)
  if [ "$got" = "$want" ]; then echo "ok   buildroot_lighttpd.sh, $what: $want"
  else tail -n 5 "$work/br/log"; echo "FAIL buildroot_lighttpd.sh, $what: '$got', not $want"; failures=$((failures + 1)); fi
}
br_expect "deb822" deb822 http://mirror.example/debian
br_expect "TEMPCOMP_DEBIAN_MIRROR" deb822 http://set.example/debian TEMPCOMP_DEBIAN_MIRROR=http://set.example/debian
[ "$failures" -eq 0 ] || exit 1
echo "debian-mirror: ok"
