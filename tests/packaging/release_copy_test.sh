#!/bin/sh
# The Buildroot recipe copied into a Buildroot tree's package/tempcomp/ with a release, as
# deploy/buildroot/README.md says: TEMPCOMP_SITE and TEMPCOMP_VERSION set to the release's,
# the TEMPCOMP_SITE_METHOD line deleted (or set to git). Make reads the copy where Buildroot
# would, with no BR2_EXTERNAL_TEMPCOMP_PATH, and the few lines of package/pkg-generic.mk
# that pick the download stand in for Buildroot (the method from the URL's scheme, a local
# method as a folder to copy, the tarball's name): the release is downloaded, no folder
# copied, nothing of a checkout read. Given a Buildroot tree (TEMPCOMP_BUILDROOT_TREE), its
# own make printvars must read each copy the same.
# usage: release_copy_test.sh SOURCE_DIR WORK_DIR

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "release_copy_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
src=$1 work=$2
failures=0
fault() { echo "FAIL: $*"; failures=$((failures + 1)); }
rm -rf "$work" && mkdir -p "$work/package/tempcomp" || exit 1
work=$(cd "$work" && pwd)
ext=$src/deploy/buildroot
br=${TEMPCOMP_BUILDROOT_TREE:-}
[ -z "$br" ] || [ -f "$br/package/pkg-generic.mk" ] || { echo "FAIL: TEMPCOMP_BUILDROOT_TREE=$br is no Buildroot tree"; exit 1; }

# Buildroot's choice of download (package/pkg-generic.mk, package/pkg-download.mk), after
# the package's .mk: $(1) the package.
cat >"$work/generic.mk" <<'EOF'
qstrip = $(strip $(subst ",,$(1)))
geturischeme = $(firstword $(subst ://, ,$(call qstrip,$(1))))
BR_FMT_VERSION_git = -git4
define generic
ifndef $(1)_SITE_METHOD
$(1)_SITE_METHOD = $$(call geturischeme,$$($(1)_SITE))
endif
ifeq ($$($(1)_SITE_METHOD),local)
$(1)_OVERRIDE_SRCDIR = $$($(1)_SITE)
endif
$(1)_SOURCE ?= tempcomp-$$($(1)_VERSION)$$(BR_FMT_VERSION_$$($(1)_SITE_METHOD)).tar.gz
$(1)_MAIN_DOWNLOAD = $$(if $$($(1)_OVERRIDE_SRCDIR),,$$($(1)_SITE_METHOD)+$$($(1)_SITE)/$$($(1)_SOURCE))
endef
EOF

# release CASE SITE VERSION METHOD WANT: the copy with SITE and VERSION set and the method
# line deleted (METHOD "-") or set to METHOD; WANT is Buildroot's download.
release() {
  case=$1 site=$2 version=$3 method=$4 want=$5 before=$failures
  d=$work/$case/package/tempcomp
  mkdir -p "$d" && cp "$ext/Config.in" "$ext/tempcomp.mk" "$ext/tempcomp.hash" "$d/" || { fault "$case: copy"; return; }
  for v in TEMPCOMP_SITE TEMPCOMP_VERSION TEMPCOMP_SITE_METHOD; do
    grep -q "^$v = " "$d/tempcomp.mk" || { fault "$case: tempcomp.mk has no '$v = ' line to set"; return; }
  done
  if [ "$method" = - ]; then m='/^TEMPCOMP_SITE_METHOD = /d'; else m="s|^TEMPCOMP_SITE_METHOD = .*|TEMPCOMP_SITE_METHOD = $method|"; fi
  sed -i -e "s|^TEMPCOMP_SITE = .*|TEMPCOMP_SITE = $site|" -e "s|^TEMPCOMP_VERSION = .*|TEMPCOMP_VERSION = $version|" \
    -e "$m" "$d/tempcomp.mk"
  # Buildroot's make runs at the tree's top; the checkout is out of reach (its own folder).
  got=$(cd "$work/$case" && printf '%s\n' 'cmake-package = $(eval $(call generic,TEMPCOMP))' \
          "include $work/generic.mk" 'include package/tempcomp/tempcomp.mk' \
          'print: ; @echo "$(TEMPCOMP_VERSION)|$(TEMPCOMP_SITE_METHOD)|$(TEMPCOMP_OVERRIDE_SRCDIR)|$(TEMPCOMP_MAIN_DOWNLOAD)"' |
        env -u BR2_EXTERNAL_TEMPCOMP_PATH make -s --no-print-directory -f - print 2>&1)
  IFS='|' read -r gv gm go gd <<EOF
$got
EOF
  # Given a Buildroot tree, the same copy in (a linked copy of) it, read by its own make.
  if [ -n "$br" ]; then
    t=$work/$case/buildroot
    cp -rs "$br" "$t" && rm -rf "$t/package/tempcomp" && cp -r "$d" "$t/package/" &&
      (cd "$t" && make O="$t/out" qemu_arm_vexpress_defconfig && make O="$t/out" printvars \
         VARS='TEMPCOMP_VERSION TEMPCOMP_SITE_METHOD TEMPCOMP_OVERRIDE_SRCDIR TEMPCOMP_MAIN_DOWNLOAD') \
      >"$t.log" 2>&1 || { tail -n 5 "$t.log"; fault "$case: Buildroot's make printvars"; return; }
    var() { sed -n "s/^$1=//p" "$t.log"; }
    bd=$(var TEMPCOMP_MAIN_DOWNLOAD)
    [ -z "$(var TEMPCOMP_OVERRIDE_SRCDIR)" ] || bd=""
    [ "$(var TEMPCOMP_VERSION)|$(var TEMPCOMP_SITE_METHOD)|$bd" = "$gv|$gm|$gd" ] ||
      fault "$case: Buildroot's own make reads '$(var TEMPCOMP_VERSION)|$(var TEMPCOMP_SITE_METHOD)|$bd', the stand-in '$gv|$gm|$gd'"
  fi
  [ "$gv" = "$version" ] || fault "$case: TEMPCOMP_VERSION is '$gv', not the release's $version"
  [ -z "$go" ] || fault "$case: method $gm: Buildroot copies the folder '$go' instead of downloading the release"
  [ "$gd" = "$want" ] || fault "$case: Buildroot downloads '$gd', not $want"
  [ "$failures" -ne "$before" ] || echo "ok   $case: $gd"
}
release tarball https://releases.example/tempcomp 9.9.9 - https+https://releases.example/tempcomp/tempcomp-9.9.9.tar.gz
release git https://git.example/tempcomp.git v9.9.9 git git+https://git.example/tempcomp.git/tempcomp-v9.9.9-git4.tar.gz

[ "$failures" -eq 0 ] || exit 1
echo "release copy: ok"
