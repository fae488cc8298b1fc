#!/bin/sh
# The version is written once, in the CMake project; the changelog's top entry, the Yocto
# recipe's file name and the Buildroot recipe's TEMPCOMP_VERSION (read as make reads it)
# must be that version.
# usage: version_test.sh SOURCE_DIR

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "version_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
src=$1
failures=0
fault() { echo "FAIL: $*"; failures=$((failures + 1)); }
version=$(sed -n 's/^project(tempcomp VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || { echo "FAIL: no version in CMakeLists.txt's project()"; exit 1; }
echo "project: $version"
top=$(sed -n '1s/^tempcomp (\([^)]*\)) .*/\1/p' "$src/packaging/changelog")
[ "$top" = "$version" ] || fault "packaging/changelog's top entry is '$top'"
if command -v dpkg-parsechangelog >/dev/null; then
  v=$(dpkg-parsechangelog -l "$src/packaging/changelog" -S Version)
  [ "$v" = "$version" ] || fault "dpkg-parsechangelog reads version '$v'"
fi
bb=$(cd "$src/deploy/yocto" && ls recipes-*/tempcomp/tempcomp_*.bb 2>/dev/null)
[ "$bb" = "recipes-web/tempcomp/tempcomp_$version.bb" ] || fault "Yocto recipe '$bb' is not tempcomp_$version.bb"
mk=$(printf '%s\n' 'cmake-package =' "BR2_EXTERNAL_TEMPCOMP_PATH = $src/deploy/buildroot" \
       "include $src/deploy/buildroot/tempcomp.mk" 'print: ; @echo $(TEMPCOMP_VERSION)' |
     make -s --no-print-directory -f - print)
[ "$mk" = "$version" ] || fault "TEMPCOMP_VERSION is '$mk'"
[ "$failures" -eq 0 ] || exit 1
echo "version: ok"
