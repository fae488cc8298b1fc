#!/bin/sh
# The run-time dependencies of what the package installs, in each way it is packaged: every
# command or server module an installed file needs beyond the base system (sh, awk and the
# core tools, which BusyBox or coreutils give) is named by the Debian package's Depends
# (packaging/CMakeLists.txt), the Yocto recipe's RDEPENDS and the Buildroot Config.in's
# selects. Each row also names the installed file that uses it, which must still do so.
# Reads the build files (no bitbake, no Buildroot here). usage: deps_test.sh SOURCE_DIR

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "deps_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
src=$1
. "$(dirname "$0")/bb_value.sh"
failures=0
fault() { echo "FAIL: $*"; failures=$((failures + 1)); }

debian=$(sed -n 's/^set(TEMPCOMP_DEB_DEPENDS "\(.*\)")$/\1/p' "$src/packaging/CMakeLists.txt" |
  tr ',' '\n' | sed 's/^ *//; s/ .*//' | paste -sd' ')
recipe=$(ls "$src"/deploy/yocto/recipes-web/tempcomp/tempcomp_*.bb)
yocto=$(bb_value "$recipe" 'RDEPENDS:${PN}')
buildroot=$(sed -n 's/^[[:space:]]*select \(BR2_[A-Z0-9_]*\).*/\1/p' "$src/deploy/buildroot/Config.in" | paste -sd' ')
echo "Debian: $debian"; echo "Yocto: $yocto"; echo "Buildroot: $buildroot"

# what | the installed file that needs it | a pattern of its use there | Debian | Yocto | Buildroot (all of)
while IFS='|' read -r what file use deb oe br; do
  [ -n "$what" ] || continue
  grep -Eq -- "$use" "$src/$file" || fault "$what: $file no longer has '$use' (update this table)"
  for p in $deb; do case " $debian " in *" $p "*) ;; *) fault "$what: Debian's Depends lacks $p" ;; esac; done
  for p in $oe; do case " $yocto " in *" $p "*) ;; *) fault "$what: the Yocto recipe's RDEPENDS lacks $p" ;; esac; done
  for p in $br; do case " $buildroot " in *" $p "*) ;; *) fault "$what: Config.in selects no $p" ;; esac; done
  echo "ok   $what"
done <<'EOF'
the openssl command (key, certificate)|deploy/tempcomp-web-setup.in|openssl genpkey|openssl|openssl-bin|BR2_PACKAGE_LIBOPENSSL_BIN BR2_PACKAGE_LIBRESSL_BIN
the server|deploy/service/tempcomp-web.init.in|TEMPCOMP_LIGHTTPD|lighttpd|lighttpd|BR2_PACKAGE_LIGHTTPD
its TLS module|deploy/lighttpd.conf.in|"mod_openssl"|lighttpd-mod-openssl|lighttpd-module-openssl|BR2_PACKAGE_LIGHTTPD_OPENSSL
its login modules|deploy/50-tempcomp.conf.in|"mod_auth", "mod_authn_file"|lighttpd|lighttpd-module-auth lighttpd-module-authn-file|BR2_PACKAGE_LIGHTTPD
its CGI module|deploy/50-tempcomp.conf.in|"mod_cgi"|lighttpd|lighttpd-module-cgi|BR2_PACKAGE_LIGHTTPD
EOF

[ "$failures" -eq 0 ] || { echo "deps: $failures fault(s)"; exit 1; }
echo "deps: ok"
