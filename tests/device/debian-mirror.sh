#!/bin/sh
# Prints the Debian mirror the device tests fetch from: TEMPCOMP_DEBIAN_MIRROR when set,
# else the host's mirror for bookworm (its deb822 sources first, then the one-line form;
# never the security archive), else http://deb.debian.org/debian. Reads only apt's
# sources; fetches nothing.
# usage: tests/device/debian-mirror.sh
# (tests/device/device-image.sh and tests/device/arm-machine.sh run it)

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

case "${1:-}" in
  '') ;;
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "debian-mirror.sh: unknown option '$1' (it takes none; --help)" >&2; exit 2 ;;
esac

mirror=${TEMPCOMP_DEBIAN_MIRROR:-}
[ -n "$mirror" ] || mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
  awk '/^URIs:/ { u = $2 } /^Suites:/ && / bookworm( |$)/ && u != "" && u !~ /security/ { print u; exit }')
[ -n "$mirror" ] || mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
  awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }')
echo "${mirror:-http://deb.debian.org/debian}"
