#!/bin/sh
# The build systems' own checks of the recipes, run from their source trees (public git
# repositories, not part of this project, so given from outside):
#   check-package  Buildroot's utils/check-package on deploy/buildroot, both as the
#                  BR2_EXTERNAL tree and as a copy in package/tempcomp/
#                  (TEMPCOMP_BUILDROOT_TREE: a Buildroot checkout)
#   bitbake        bitbake -p with OE-core and deploy/yocto (no SRCREV set), then bitbake -e
#                  tempcomp under SysV init and under systemd: the classes' variables and the
#                  post-install steps they give the package
#                  (TEMPCOMP_OE_CORE_TREE, TEMPCOMP_BITBAKE_TREE: OE-core and bitbake checkouts)
# Without its tree a check is skipped (exit 77).
# usage: upstream_checks.sh check-package|bitbake SOURCE_DIR WORK_DIR

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "upstream_checks.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
what=$1 src=$(cd "$2" && pwd) work=$3
failures=0
fault() { echo "FAIL: $*"; failures=$((failures + 1)); }
skip() { echo "SKIP: $*"; exit 77; }
rm -rf "$work"; mkdir -p "$work"; work=$(cd "$work" && pwd)

case "$what" in
  check-package)
    br=${TEMPCOMP_BUILDROOT_TREE:-}
    [ -n "$br" ] && [ -x "$br/utils/check-package" ] || skip "TEMPCOMP_BUILDROOT_TREE names no Buildroot tree"
    ext=$src/deploy/buildroot
    # Its Python modules (python3-magic, flake8) are Debian's: Debian's python3.
    (cd "$ext" && /usr/bin/python3 "$br/utils/check-package" -b Config.in external.desc external.mk \
      tempcomp.mk tempcomp.hash) >"$work/external.log" 2>&1
    cat "$work/external.log"
    grep -q '^0 warnings generated' "$work/external.log" || fault "check-package -b: warnings"
    # In-tree: a copy of Buildroot's utils and the package under package/tempcomp/.
    mkdir -p "$work/tree/package/tempcomp"
    cp -a "$br/utils" "$work/tree/" && cp "$ext/Config.in" "$ext/tempcomp.mk" "$ext/tempcomp.hash" "$work/tree/package/tempcomp/"
    (cd "$work/tree" && /usr/bin/python3 utils/check-package package/tempcomp/*) >"$work/intree.log" 2>&1
    cat "$work/intree.log"
    grep -q '^0 warnings generated' "$work/intree.log" || fault "check-package in package/tempcomp: warnings"
    ;;
  bitbake)
    oe=${TEMPCOMP_OE_CORE_TREE:-} bb=${TEMPCOMP_BITBAKE_TREE:-}
    [ -n "$oe" ] && [ -f "$oe/meta/conf/layer.conf" ] && [ -n "$bb" ] && [ -x "$bb/bin/bitbake" ] ||
      skip "TEMPCOMP_OE_CORE_TREE and TEMPCOMP_BITBAKE_TREE name no OE-core and bitbake trees"
    # bitbake wants the en_US.UTF-8 locale (made here, not on the machine) and a user
    # other than root (a user namespace's uid 1000, the files stay root's).
    mkdir -p "$work/locale"
    localedef -i en_US -f UTF-8 "$work/locale/en_US.UTF-8" 2>"$work/localedef.log" ||
      { cat "$work/localedef.log"; fault "localedef en_US.UTF-8 (Debian's locales)"; exit 1; }
    export LOCPATH="$work/locale" LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8 BB_ENV_PASSTHROUGH_ADDITIONS=LOCPATH
    as_user() { if [ "$(id -u)" -eq 0 ]; then unshare --user --map-user=1000 --map-group=1000 "$@"; else "$@"; fi; }
    # value NAME FILE: a variable's value in bitbake -e output.
    value() { sed -n "s/^\(export \)\{0,1\}$1=\"\(.*\)\"\$/\2/p" "$2"; }
    # fn NAME FILE: a shell function's body in bitbake -e output.
    fn() { sed -n "/^$1() {/,/^}/p" "$2"; }
    for init in sysvinit systemd; do
      b=$work/build-$init
      mkdir -p "$b/conf"
      printf '%s\n' 'BBPATH = "${TOPDIR}"' 'BBFILES ?= ""' "BBLAYERS = \"$oe/meta $src/deploy/yocto\"" >"$b/conf/bblayers.conf"
      printf '%s\n' 'MACHINE = "qemuarm"' 'DISTRO = "nodistro"' "INIT_MANAGER = \"$init\"" \
        'BB_NUMBER_PARSE_THREADS = "4"' 'BB_SIGNATURE_HANDLER = "OEBasicHash"' 'CONNECTIVITY_CHECK_URIS = ""' \
        >"$b/conf/local.conf"
      # Every recipe parses with the layer added and no SRCREV set.
      if [ "$init" = sysvinit ]; then
        (cd "$b" && PATH=$bb/bin:$PATH as_user /usr/bin/python3 "$bb/bin/bitbake" -p) >"$work/parse.log" 2>&1 ||
          { tail -n 30 "$work/parse.log"; fault "bitbake -p with the layer"; }
        grep 'Parsing of' "$work/parse.log"
      fi
      (cd "$b" && PATH=$bb/bin:$PATH as_user /usr/bin/python3 "$bb/bin/bitbake" -e tempcomp) >"$work/env-$init" 2>&1 ||
        { tail -n 30 "$work/env-$init"; fault "$init: bitbake -e tempcomp"; continue; }
      e=$work/env-$init
      for c in cmake systemd update-rc.d externalsrc; do
        value BBINCLUDED "$e" | tr ' ' '\n' | grep -q "/classes-recipe/$c.bbclass\$" || fault "$init: the recipe does not inherit $c"
      done
      [ "$(value EXTERNALSRC "$e")" = "$src" ] || fault "$init: EXTERNALSRC is '$(value EXTERNALSRC "$e")', not the checkout $src"
      [ -z "$(value SRC_URI "$e")" ] || fault "$init: SRC_URI is '$(value SRC_URI "$e")' without TEMPCOMP_SRC_URI"
      [ "$(value 'SYSTEMD_SERVICE:tempcomp' "$e")" = "tempcomp-web.service tempcomp-web-first-start.service" ] ||
        fault "$init: SYSTEMD_SERVICE:tempcomp is '$(value 'SYSTEMD_SERVICE:tempcomp' "$e")'"
      [ "$(value SYSTEMD_AUTO_ENABLE "$e")" = enable ] || fault "$init: SYSTEMD_AUTO_ENABLE is not enable"
      [ "$(value INITSCRIPT_NAME "$e")" = tempcomp-web ] || fault "$init: INITSCRIPT_NAME is '$(value INITSCRIPT_NAME "$e")'"
      [ "$(value INITSCRIPT_PACKAGES "$e")" = "tempcomp tempcomp-first-start-init" ] ||
        fault "$init: INITSCRIPT_PACKAGES is '$(value INITSCRIPT_PACKAGES "$e")'"
      [ "$(value 'INITSCRIPT_NAME:tempcomp-first-start-init' "$e")" = tempcomp-web-first-start ] &&
        [ "$(value 'INITSCRIPT_PARAMS:tempcomp-first-start-init' "$e")" = "defaults 60" ] ||
        fault "$init: the first-start script is not registered at 60, before lighttpd's 70"
      conffiles=" $(value 'CONFFILES:tempcomp' "$e" | tr -s ' ' ' ') "
      for f in /etc/tempcomp/lighttpd.conf /etc/lighttpd/conf-available/50-tempcomp.conf /usr/share/tempcomp/www/settings.json; do
        case "$conffiles" in *" $f "*) ;; *) fault "$init: CONFFILES lacks $f" ;; esac
      done
      # The init script is a conffile where it is installed: without systemd.
      case "$init:$conffiles" in
        sysvinit:*" /etc/init.d/tempcomp-web "*|systemd:*) ;;
        *) fault "$init: CONFFILES lacks /etc/init.d/tempcomp-web" ;;
      esac
      case "$init:$conffiles" in systemd:*" /etc/init.d/"*) fault "systemd: CONFFILES names the init script, which the systemd class removes" ;; esac
      rdepends=" $(value 'RDEPENDS:tempcomp' "$e" | tr -s ' ' ' ') "
      for p in lighttpd lighttpd-module-openssl openssl-bin coreutils busybox; do
        case "$rdepends" in *" $p "*) ;; *) fault "$init: RDEPENDS:tempcomp lacks $p" ;; esac
      done
      # What the classes add to the package's scripts.
      if [ "$init" = systemd ]; then
        [ "$(value INHIBIT_UPDATERCD_BBCLASS "$e")" = 1 ] || fault "systemd: update-rc.d is not inhibited"
        # The units are the package's SYSTEMD_SERVICE (above), filled in when it is made;
        # enabled at install because SYSTEMD_AUTO_ENABLE is.
        fn systemd_postinst "$e" >"$work/postinst-systemd"
        grep -q 'if \[ "enable" = "enable" \]; then' "$work/postinst-systemd" &&
          grep -q 'systemctl ${OPTS} enable "$service"' "$work/postinst-systemd" ||
          { cat "$work/postinst-systemd"; fault "systemd: the post-install does not enable the units"; }
        unitdir=$(value systemd_system_unitdir "$e")
        [ "$unitdir" = /usr/lib/systemd/system ] || echo "systemd: units move to $unitdir (do_install:append)"
        echo "systemd: systemd_postinst enables SYSTEMD_SERVICE:tempcomp in $unitdir"
      else
        [ -z "$(value INHIBIT_UPDATERCD_BBCLASS "$e")" ] || fault "sysvinit: update-rc.d is inhibited"
        fn updatercd_postinst "$e" >"$work/postinst-sysv"
        grep -q 'update-rc.d $OPT tempcomp-web defaults 90 10' "$work/postinst-sysv" ||
          { cat "$work/postinst-sysv"; fault "sysvinit: the post-install does not register tempcomp-web"; }
        echo "sysvinit: updatercd_postinst: $(grep -m1 'update-rc.d \$OPT' "$work/postinst-sysv" | sed 's/^[[:space:]]*//')"
      fi
      echo "$init: CONFFILES:$conffiles"
    done
    ;;
  *) echo "usage: upstream_checks.sh check-package|bitbake SOURCE_DIR WORK_DIR" >&2; exit 2 ;;
esac
[ "$failures" -eq 0 ] || { echo "$what: $failures fault(s)"; exit 1; }
echo "$what: ok"
