#!/bin/sh
# Builds the project the way the recipes under deploy/ make Buildroot and Yocto build it:
# the configure and install lines of Buildroot's cmake-package and of Yocto's cmake class,
# with the recipe's own options (read from the recipe files) and a toolchain file written
# the way those systems write one, then checks the staged tree.
# usage: recipe_test.sh buildroot|buildroot-musl|yocto SOURCE_DIR WORK_DIR
#   buildroot-musl: the recipe's musl branch (static programs), with this machine's
#   cross compiler

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "recipe_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
case=$1 src=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/check_tree.sh"
. "$here/bb_value.sh"
jobs=4   # beside the other tests of the suite

rm -rf "$work"
mkdir -p "$work"
build=$work/build target=$work/target
version=$(sed -n 's/^project(tempcomp VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
expect_version=$version

# run LOG COMMAND...: runs COMMAND, its output in LOG; shows LOG and fails the test if it fails.
run() {
  log=$1; shift
  "$@" >"$log" 2>&1 || { cat "$log"; echo "FAIL: $*"; exit 1; }
}


case "$case" in
  buildroot|buildroot-musl)
    mk=$src/deploy/buildroot/tempcomp.mk
    musl=""
    [ "$case" = buildroot-musl ] && musl=y
    # Make reads the recipe as Buildroot would (cmake-package stubbed out).
    mkvar() {
      printf '%s\n' 'cmake-package =' "BR2_TOOLCHAIN_USES_MUSL = $musl" \
             "BR2_EXTERNAL_TEMPCOMP_PATH = $src/deploy/buildroot" "include $mk" \
             "print: ; @echo \$($1)" |
        make -s --no-print-directory -f - print
    }
    mkvar TEMPCOMP_VERSION >/dev/null || { echo "FAIL: make cannot read $mk"; exit 1; }
    got=$(mkvar TEMPCOMP_VERSION)
    [ "$got" = "$version" ] || { echo "FAIL: TEMPCOMP_VERSION '$got', project $version"; exit 1; }
    for v in TEMPCOMP_LICENSE TEMPCOMP_LICENSE_FILES; do
      [ -n "$(mkvar $v)" ] || { echo "FAIL: $v is not set"; exit 1; }
    done
    opts=$(mkvar TEMPCOMP_CONF_OPTS)
    # The source as Buildroot takes a local site: rsync with the recipe's exclusions (and
    # Buildroot's own for version control). The build below reads only that copy.
    command -v rsync >/dev/null || { echo "FAIL: rsync missing (scripts/install-deps.sh package)"; exit 1; }
    excl=$(mkvar TEMPCOMP_OVERRIDE_SRCDIR_RSYNC_EXCLUSIONS)
    eval "rsync -au --chmod=u=rwX,go=rX $excl --exclude .git --exclude .svn \"\$src/\" \"\$work/src\"" ||
      { echo "FAIL: rsync of the source"; exit 1; }
    # Only files of the project's own: with a git checkout, every copied file is tracked.
    if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
      (cd "$work/src" && find . -type f | sed 's|^\./||' | sort) >"$work/copied"
      git -C "$src" ls-files | sort >"$work/tracked"
      untracked=$(comm -23 "$work/copied" "$work/tracked" | head -n 5)
      [ -z "$untracked" ] || { echo "FAIL: the copied source holds files that are not the project's: $untracked"; exit 1; }
    fi
    for f in $(mkvar TEMPCOMP_LICENSE_FILES); do
      [ -f "$work/src/$f" ] || { echo "FAIL: TEMPCOMP_LICENSE_FILES names $f, which the copied source lacks"; exit 1; }
    done
    src=$work/src
    shared=ON
    grep -q '^config BR2_PACKAGE_TEMPCOMP$' "${mk%/*}/Config.in" ||
      { echo "FAIL: Config.in has no BR2_PACKAGE_TEMPCOMP"; exit 1; }
    echo "TEMPCOMP_CONF_OPTS:$opts"
    mkdir -p "$build"
    # shellcheck disable=SC2086
    (cd "$build" && run "$work/configure.log" cmake "$src" \
      -DCMAKE_TOOLCHAIN_FILE="$here/buildroot-toolchainfile.cmake" \
      -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="/usr" \
      -DCMAKE_COLOR_MAKEFILE=OFF \
      -DBUILD_DOC=OFF -DBUILD_DOCS=OFF -DBUILD_EXAMPLE=OFF -DBUILD_EXAMPLES=OFF \
      -DBUILD_TEST=OFF -DBUILD_TESTS=OFF -DBUILD_TESTING=OFF \
      -DBUILD_SHARED_LIBS=$shared \
      $opts) || exit 1
    run "$work/build.log" make -C "$build" -j "$jobs"
    run "$work/install.log" make -C "$build" DESTDIR="$target" install/fast
    ;;
  yocto)
    layer=$src/deploy/yocto
    bb=$(ls "$layer"/recipes-*/tempcomp/tempcomp_*.bb 2>/dev/null)
    [ "$bb" = "$(echo "$layer"/recipes-*/tempcomp/tempcomp_"$version".bb)" ] ||
      { echo "FAIL: the layer's recipe is not tempcomp_$version.bb (the project's version): ${bb:-none}"; exit 1; }
    opts=$(bb_value "$bb" EXTRA_OECMAKE)
    case "$opts" in *'${'*) echo "FAIL: EXTRA_OECMAKE refers to variables this test does not know: $opts"; exit 1 ;; esac
    echo "EXTRA_OECMAKE:$opts"
    mkdir -p "$build"
    # shellcheck disable=SC2086
    (cd "$build" && run "$work/configure.log" cmake -G Ninja \
      -DCMAKE_INSTALL_PREFIX:PATH=/usr -DCMAKE_INSTALL_BINDIR:PATH=bin -DCMAKE_INSTALL_SBINDIR:PATH=sbin \
      -DCMAKE_INSTALL_LIBEXECDIR:PATH=libexec -DCMAKE_INSTALL_SYSCONFDIR:PATH=/etc \
      -DCMAKE_INSTALL_SHAREDSTATEDIR:PATH=com -DCMAKE_INSTALL_LOCALSTATEDIR:PATH=/var \
      -DCMAKE_INSTALL_LIBDIR:PATH=lib -DCMAKE_INSTALL_INCLUDEDIR:PATH=include \
      -DCMAKE_INSTALL_DATAROOTDIR:PATH=share \
      -DPYTHON_EXECUTABLE:PATH=python3 -DPython_EXECUTABLE:PATH=python3 -DPython3_EXECUTABLE:PATH=python3 \
      -DLIB_SUFFIX= -DCMAKE_INSTALL_SO_NO_EXE=0 \
      -DCMAKE_TOOLCHAIN_FILE:FILEPATH="$here/yocto-toolchain.cmake" \
      -DCMAKE_NO_SYSTEM_FROM_IMPORTED=1 -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON \
      -DFETCHCONTENT_FULLY_DISCONNECTED=ON -DCMAKE_MAKE_PROGRAM=ninja \
      $opts -Wno-dev "$src") || exit 1
    run "$work/build.log" cmake --build "$build" -- -j "$jobs"
    DESTDIR=$target run "$work/install.log" cmake --build "$build" --target install
    ;;
  *) echo "unknown case $case" >&2; exit 2 ;;
esac

check_tree "$target" /usr /etc /var /usr/lib/cgi-bin /usr/share/tempcomp/www /usr/sbin

for p in tempcomp_get tempcomp_set; do
  f=$target/usr/lib/cgi-bin/$p
  [ -f "$f" ] || continue
  readelf -h "$f" | grep -q 'Machine:[[:space:]]*ARM$' || fault "$p is not an ARM program"
  if [ "$case" = buildroot-musl ]; then
    ! readelf -l "$f" | grep -q 'program interpreter' || fault "$p is not static (musl toolchain)"
  fi
done

if [ "$case" = yocto ]; then
  # Every installed file goes into a package: the recipe's FILES, or the defaults of the
  # main and -doc packages (else Yocto stops with "installed but not shipped").
  # bb_expand: the recipe's variables as Yocto sets them for prefix /usr.
  bb_expand() {
    sed -e 's|${prefix}|/usr|g; s|${sysconfdir}|/etc|g; s|${datadir}|/usr/share|g' \
        -e 's|${libdir}|/usr/lib|g; s|${sbindir}|/usr/sbin|g; s|${bindir}|/usr/bin|g' \
        -e 's|${localstatedir}|/var|g; s|${BPN}|tempcomp|g; s|${PN}|tempcomp|g'
  }
  files="/usr/bin/* /usr/sbin/* /usr/libexec/* /etc /var /usr/share/tempcomp /usr/share/doc /usr/share/man
         $(bb_value "$bb" 'FILES:${PN}' | bb_expand)"
  set -f   # the patterns are matched against the staged names, not this machine's files
  (cd "$target" && find . ! -type d | sed 's|^\.||') | while IFS= read -r f; do
    shipped=0
    for pat in $files; do
      # shellcheck disable=SC2254
      case "$f" in $pat|$pat/*) shipped=1; break ;; esac
    done
    [ "$shipped" -eq 1 ] || echo "FAIL: $f is installed but in no package's FILES"
  done >"$work/unshipped"
  set +f
  if [ -s "$work/unshipped" ]; then cat "$work/unshipped"; failures=$((failures + 1)); fi
  for f in $(bb_value "$bb" 'CONFFILES:${PN}' | bb_expand); do
    [ -f "$target$f" ] || fault "CONFFILES names $f, which is not installed"
  done
  # The lighttpd modules: packages only where the server has them as their own .so (this
  # machine's lighttpd: Debian's build, with the same built-in modules as OE-core's).
  "$here/lighttpd_modules.sh" "${TEMPCOMP_LIGHTTPD_ROOT:-/}" "$bb" \
    "$target/etc/tempcomp/lighttpd.conf" "$target/etc/lighttpd/conf-available/50-tempcomp.conf" ||
    failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || { echo "$case: $failures fault(s); staged tree: $target"; exit 1; }
echo "$case: ok"
