#!/bin/sh
# Checks a Yocto recipe's lighttpd module packages against a lighttpd installation, the way
# OE-core's lighttpd recipe splits them: a module is a package (lighttpd-module-<name>,
# underscores as dashes) only when it is its own <prefix>/lib/lighttpd/mod_<name>.so;
# the others are built into the server and have no package. Every module the
# configuration loads is one or the other, and RDEPENDS names exactly the packaged ones.
# usage: lighttpd_modules.sh ROOT RECIPE CONF...
#   ROOT: where the lighttpd installation lies (/ for this machine's, or a device userland)
# Prints one line per module; exits 1 on any fault.

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "lighttpd_modules.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
root=${1%/} bb=$2; shift 2
. "$(dirname "$0")/bb_value.sh"
libdir=$root/usr/lib/lighttpd server=$root/usr/sbin/lighttpd
[ -x "$server" ] || { echo "FAIL: no lighttpd at $server"; exit 1; }
faults=0
fault() { echo "FAIL: $*"; faults=$((faults + 1)); }

rdepends=" $(bb_value "$bb" 'RDEPENDS:${PN}' | tr -s ' \t' '  ') "
loaded=$(cat "$@" | grep -v '^[[:space:]]*#' | grep -oE '"mod_[a-z0-9_]+"' | tr -d '"' | sort -u)
[ -n "$loaded" ] || fault "the configuration loads no module ($*)"
for m in $loaded; do
  pkg=lighttpd-module-$(echo "${m#mod_}" | tr _ -)
  case "$rdepends" in *" $pkg "*) listed=1 ;; *) listed=0 ;; esac
  if [ -f "$libdir/$m.so" ]; then
    echo "$m: own $m.so, package $pkg"
    [ "$listed" -eq 1 ] || fault "RDEPENDS lacks $pkg ($m is loaded, and is its own .so)"
  elif grep -aq "${m}_plugin_init" "$server"; then
    echo "$m: built into lighttpd, no package"
    [ "$listed" -eq 0 ] || fault "RDEPENDS names $pkg, which is never made ($m is built in)"
  else
    fault "$m is loaded but is neither $libdir/$m.so nor built into $server"
  fi
done
# No module package beyond those: each one named must be a .so there.
for pkg in $rdepends; do
  case "$pkg" in lighttpd-module-*) ;; *) continue ;; esac
  found=0
  for so in "$libdir"/mod_*.so; do
    [ -f "$so" ] || continue
    n=$(basename "$so" .so); n=${n#mod_}
    [ "lighttpd-module-$(echo "$n" | tr _ -)" != "$pkg" ] || found=1
  done
  [ "$found" -eq 1 ] || fault "RDEPENDS names $pkg, but $libdir has no such module"
done
[ "$faults" -eq 0 ]
