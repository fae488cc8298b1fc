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
    # legal-info lists the project's own licence, as its files declare it.
    lic=$(sed -n 's/^# SPDX[-]License-Identifier: //p' "$src/CMakeLists.txt" | head -n 1)
    [ "$(mkvar TEMPCOMP_LICENSE)" = "$lic" ] || { echo "FAIL: TEMPCOMP_LICENSE is '$(mkvar TEMPCOMP_LICENSE)', the project's licence $lic"; exit 1; }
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
    src_tree=$src src=$work/src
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
    # cmake-package's install step.
    DESTDIR=$target run "$work/install.log" cmake --install "$build"
    # Then, as Buildroot's install-target step goes on, the init system's commands and the
    # post-install hooks of the recipe, each init system in a copy of the staged target.
    for init in busybox sysv systemd; do
      t=$work/target-$init
      rm -rf "$t" && cp -a "$target" "$t"
      sysd="" sysv="" busybox=""
      case "$init" in systemd) sysd=y ;; sysv) sysv=y ;; busybox) busybox=y ;; esac
      printf '%s\n' 'cmake-package =' "BR2_TOOLCHAIN_USES_MUSL = $musl" \
        "BR2_INIT_SYSTEMD = $sysd" "BR2_INIT_SYSV = $sysv" "BR2_INIT_BUSYBOX = $busybox" \
        "BR2_EXTERNAL_TEMPCOMP_PATH = $src_tree/deploy/buildroot" "include $mk" \
        "TARGET_DIR = $t" "TEMPCOMP_BUILDDIR = $build" 'INSTALL = /usr/bin/install' 'RM = rm -f' \
        'define sep' '' '' 'endef' \
        'install-target:' \
        '	$(if $(BR2_INIT_SYSTEMD),$(TEMPCOMP_INSTALL_INIT_SYSTEMD))' \
        '	$(if $(BR2_INIT_SYSV)$(BR2_INIT_BUSYBOX),$(TEMPCOMP_INSTALL_INIT_SYSV))' \
        '	$(foreach hook,$(TEMPCOMP_POST_INSTALL_TARGET_HOOKS),$(call $(hook))$(sep))' \
        >"$work/install-$init.mk"
      run "$work/install-$init.log" make --no-print-directory -f "$work/install-$init.mk" install-target
    done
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

# The server's user and group: ones the target has (www-data in Buildroot's skeleton and in
# OE-core's base-passwd), else lighttpd refuses to start.
for v in user group; do
  got=$(sed -n "s/^var\.tempcomp_$v[[:space:]]*=[[:space:]]*\"\(.*\)\"$/\1/p" "$target/etc/tempcomp/lighttpd.conf")
  [ "$got" = www-data ] || fault "the configuration's $v is '$got', not the target's www-data"
done

for p in tempcomp_get tempcomp_set; do
  f=$target/usr/lib/cgi-bin/$p
  [ -f "$f" ] || continue
  readelf -h "$f" | grep -q 'Machine:[[:space:]]*ARM$' || fault "$p is not an ARM program"
  if [ "$case" = buildroot-musl ]; then
    ! readelf -l "$f" | grep -q 'program interpreter' || fault "$p is not static (musl toolchain)"
  fi
done

# first_start_exits SCRIPT: the installed first-start init script's exit status at boot, with
# its command (the path it names) failing, done, and gone with the package (not purged):
# a failed first start must not read as done, a removed package must not fail the boot.
first_start_exits() {
  stub=$work/first-start-stub
  for c in fail:1 done:0 gone:0; do
    rm -f "$stub"
    case "$c" in fail:*) printf '#!/bin/sh\nexit 1\n' >"$stub" ;; done:*) printf '#!/bin/sh\nexit 0\n' >"$stub" ;; esac
    [ ! -f "$stub" ] || chmod +x "$stub"
    grep -q '^first_start=' "$1" || { fault "${1#"$work"/}: no first_start= line"; return; }
    sed "s|^first_start=.*|first_start=\"$stub\"|" "$1" >"$work/first-start-init"
    sh "$work/first-start-init" start >"$work/first-start-init.log" 2>&1; rc=$?
    [ "$rc" = "${c#*:}" ] ||
      fault "${1#"$work"/} start, its command ${c%:*}: exit $rc, not ${c#*:} ($(cat "$work/first-start-init.log"))"
  done
}

if [ "$case" != yocto ]; then
  # Where Buildroot's init systems look: rcS runs /etc/init.d/S??* in order (after S40network),
  # systemctl preset-all enables what /usr/lib/systemd/system has (no preset file disables it).
  units="tempcomp-web.service tempcomp-web-first-start.service"
  for init in busybox sysv systemd; do
    t=$work/target-$init
    scripts=$(cd "$t/etc/init.d" 2>/dev/null && ls)
    if [ "$init" = systemd ]; then
      [ -z "$scripts" ] || fault "$init: /etc/init.d has $scripts (systemd runs the units)"
      for u in $units; do
        [ -f "$t/usr/lib/systemd/system/$u" ] || fault "$init: no /usr/lib/systemd/system/$u"
      done
      [ -f "$t/usr/lib/tmpfiles.d/tempcomp.conf" ] || fault "$init: no /usr/lib/tmpfiles.d/tempcomp.conf"
      if command -v systemctl >/dev/null; then
        systemctl --root="$t" preset-all >"$work/preset.log" 2>&1 || { cat "$work/preset.log"; fault "systemctl --root preset-all failed"; }
        for u in $units; do
          [ -L "$t/etc/systemd/system/multi-user.target.wants/$u" ] || fault "$init: preset-all does not enable $u"
        done
      fi
    else
      [ "$(echo $scripts)" = "S45tempcomp-web-first-start S50tempcomp-web" ] ||
        fault "$init: /etc/init.d holds '$scripts', not S45tempcomp-web-first-start and S50tempcomp-web alone"
      for s in S45tempcomp-web-first-start S50tempcomp-web; do
        [ -x "$t/etc/init.d/$s" ] && [ "$(head -n 1 "$t/etc/init.d/$s")" = "#!/bin/sh" ] ||
          fault "$init: $s is not an executable sh script"
      done
      [ -z "$(cd "$t" && find usr/lib/systemd usr/lib/tmpfiles.d ! -type d 2>/dev/null)" ] ||
        fault "$init: units or tmpfiles.d installed without systemd"
    fi
    echo "$init: /etc/init.d: ${scripts:-none}; units: $(cd "$t/usr/lib/systemd/system" 2>/dev/null && ls | tr '\n' ' ')"
  done
  first_start_exits "$work/target-busybox/etc/init.d/S45tempcomp-web-first-start"
  # The .hash file: each line's file is in the source, with that hash.
  hashfile=${mk%.mk}.hash
  [ -f "$hashfile" ] || fault "no $hashfile"
  grep -v '^#' "$hashfile" | while read -r algo sum f; do
    [ -n "$algo" ] || continue
    [ "$("${algo}sum" "$src/$f" 2>/dev/null | cut -d' ' -f1)" = "$sum" ] || echo "FAIL: $hashfile: $f's $algo is not $sum"
  done >"$work/hash"
  # Buildroot checks the licence files against the .hash file too: each has its line.
  for f in $(mkvar TEMPCOMP_LICENSE_FILES); do
    grep -v '^#' "$hashfile" | awk -v f="$f" '$3 == f { found = 1 } END { exit !found }' ||
      echo "FAIL: $hashfile has no line for the licence file $f"
  done >>"$work/hash"
  if [ -s "$work/hash" ]; then cat "$work/hash"; failures=$((failures + 1)); fi
fi

if [ "$case" = yocto ]; then
  # Every installed file goes into a package: the recipe's FILES, or the defaults of the
  # main and -doc packages (else Yocto stops with "installed but not shipped").
  # bb_expand: the recipe's variables as Yocto sets them for prefix /usr (units in $unitdir).
  unitdir=/usr/lib/systemd/system
  bb_expand() {
    sed -e 's|${prefix}|/usr|g; s|${sysconfdir}|/etc|g; s|${datadir}|/usr/share|g' \
        -e 's|${libdir}|/usr/lib|g; s|${sbindir}|/usr/sbin|g; s|${bindir}|/usr/bin|g' \
        -e 's|${localstatedir}|/var|g; s|${BPN}|tempcomp|g; s|${PN}|tempcomp|g' \
        -e "s|\${systemd_system_unitdir}|$unitdir|g" \
        -e "s|\${@bb.utils.contains('DISTRO_FEATURES', 'systemd', '', '\([^']*\)', d)}|\\1|g"
  }
  # shipped STAGE: each file of STAGE is in a package.
  shipped() {
    files="/usr/bin/* /usr/sbin/* /usr/libexec/* /etc /var /usr/share/tempcomp /usr/share/doc /usr/share/man
           $(bb_value "$bb" 'FILES:${PN}' | bb_expand)
           $(bb_value "$bb" 'FILES:${PN}-first-start-init' | bb_expand)"
    set -f   # the patterns are matched against the staged names, not this machine's files
    (cd "$1" && find . ! -type d | sed 's|^\.||') | while IFS= read -r f; do
      hit=0
      for pat in $files; do
        # shellcheck disable=SC2254
        case "$f" in $pat|$pat/*) hit=1; break ;; esac
      done
      [ "$hit" -eq 1 ] || echo "FAIL: $f is installed but in no package's FILES"
    done >"$1.unshipped"
    set +f
    if [ -s "$1.unshipped" ]; then cat "$1.unshipped"; failures=$((failures + 1)); fi
  }
  shipped "$target"
  # owner FILE: the package that ships FILE. PACKAGES =+ puts the first start's package
  # before the main one, and a file goes to the first package whose FILES match it.
  owner() {
    set -f
    for pat in $(bb_value "$bb" 'FILES:${PN}-first-start-init' | bb_expand); do
      # shellcheck disable=SC2254
      case "$1" in $pat|$pat/*) set +f; echo tempcomp-first-start-init; return ;; esac
    done
    set +f; echo tempcomp
  }
  # CONFFILES as without systemd (the init script kept): each is installed in the package
  # that names it, and each file an integrator edits (all of /etc, the page's settings) is
  # one of the package that ships it (a package's upgrade replaces its other files).
  cf_main=" $(bb_value "$bb" 'CONFFILES:${PN}' | bb_expand | tr -s ' \t' '  ') "
  cf_first=" $(bb_value "$bb" 'CONFFILES:${PN}-first-start-init' | bb_expand | tr -s ' \t' '  ') "
  for f in $cf_main $cf_first; do
    [ -f "$target$f" ] || fault "CONFFILES names $f, which is not installed"
  done
  for f in $cf_main; do
    [ "$(owner "$f")" = tempcomp ] || fault "CONFFILES:\${PN} names $f, which $(owner "$f") ships"
  done
  for f in $cf_first; do
    [ "$(owner "$f")" = tempcomp-first-start-init ] ||
      fault "CONFFILES:\${PN}-first-start-init names $f, which $(owner "$f") ships"
  done
  for f in $(cd "$target" && find etc -type f | sed 's|^|/|') /usr/share/tempcomp/www/settings.json; do
    pkg=$(owner "$f") cf=$cf_main
    [ "$pkg" = tempcomp ] || cf=$cf_first
    case "$cf" in *" $f "*) ;; *) fault "$f is installed (package $pkg) but not in that package's CONFFILES" ;; esac
  done
  # The lighttpd modules: packages only where the server has them as their own .so (this
  # machine's lighttpd: Debian's build, with the same built-in modules as OE-core's).
  "$here/lighttpd_modules.sh" "${TEMPCOMP_LIGHTTPD_ROOT:-/}" "$bb" \
    "$target/etc/tempcomp/lighttpd.conf" "$target/etc/lighttpd/conf-available/50-tempcomp.conf" ||
    failures=$((failures + 1))

  # Each command the installed scripts and the configuration's pipes run comes from a
  # package RDEPENDS names, with the distro's base utilities BusyBox and without: command,
  # its package under BusyBox, its package otherwise (od's -An -tx1 -N16 are not BusyBox's).
  ran=$(cd "$target" && cat usr/sbin/* usr/libexec/tempcomp/* etc/init.d/* usr/lib/systemd/system/* \
        etc/tempcomp/lighttpd.conf | grep -v '^[[:space:]]*#')
  for base in busybox packagegroup-core-base-utils; do
    rdepends=" $(bb_value "$bb" 'RDEPENDS:${PN}' |
      /usr/bin/python3 "$here/bb_expand.py" VIRTUAL-RUNTIME_base-utils=$base PN=tempcomp DISTRO_FEATURES=sysvinit) " ||
      { fault "RDEPENDS:\${PN} does not expand"; continue; }
    while read -r cmd with_busybox without; do
      echo "$ran" | grep -qw -- "$cmd" || continue
      pkg=$without; [ "$base" = busybox ] && pkg=$with_busybox
      case "$rdepends" in *" $pkg "*) ;; *) fault "base utilities $base: RDEPENDS lacks $pkg, for the scripts' $cmd" ;; esac
    done <<EOT
lighttpd lighttpd lighttpd
openssl openssl-bin openssl-bin
od coreutils coreutils
awk busybox gawk
grep busybox grep
sed busybox sed
logger busybox util-linux-logger
stat busybox coreutils
mktemp busybox coreutils
md5sum busybox coreutils
sync busybox coreutils
sleep busybox coreutils
EOT
  done

  # What the systemd and update-rc.d classes are given: the units installed, all of them,
  # enabled; the init script installed, under the name the class registers.
  # shellcheck disable=SC2046,SC2005
  units=$(echo $(cd "$target/usr/lib/systemd/system" && ls | sort))
  # shellcheck disable=SC2046,SC2005
  named=$(echo $(bb_value "$bb" 'SYSTEMD_SERVICE:${PN}' | tr -s ' \t' '\n\n' | sort))
  [ "$named" = "$units" ] || fault "SYSTEMD_SERVICE:\${PN} is '$named', the installed units '$units'"
  case "$(bb_value "$bb" SYSTEMD_AUTO_ENABLE | tr -d ' ')" in
    ''|enable) ;; *) fault "SYSTEMD_AUTO_ENABLE is not enable: the units would not start at boot" ;;
  esac
  # The two packages' scripts (update-rc.d registers one a package): the server's, and the
  # first start's, which comes before any lighttpd.
  name=$(bb_value "$bb" INITSCRIPT_NAME | tr -d ' ')
  first=$(bb_value "$bb" 'INITSCRIPT_NAME:${PN}-first-start-init' | tr -d ' ')
  [ "$(bb_value "$bb" INITSCRIPT_PACKAGES | tr -s ' ' | sed 's/^ //; s/ $//')" = '${PN} ${PN}-first-start-init' ] ||
    fault "INITSCRIPT_PACKAGES is not the server's and the first start's packages"
  [ "$(cd "$target/etc/init.d" && ls | paste -sd' ')" = "$name $first" ] && [ -x "$target/etc/init.d/$name" ] &&
    [ -x "$target/etc/init.d/$first" ] ||
    fault "INITSCRIPT_NAME '$name' and '$first' are not the installed init scripts ($(cd "$target/etc/init.d" && ls))"
  # Each package's update-rc.d registers the script that package ships.
  [ "$(owner "/etc/init.d/$name")" = tempcomp ] && [ "$(owner "/etc/init.d/$first")" = tempcomp-first-start-init ] ||
    fault "the init scripts are in the wrong packages: $name in $(owner "/etc/init.d/$name"), $first in $(owner "/etc/init.d/$first")"
  [ ! -f "$target/etc/init.d/$first" ] || first_start_exits "$target/etc/init.d/$first"
  # Their start numbers (update-rc.d's S<NN>, run in order; the same number runs in name
  # order, lighttpd first): the first start before OE-core's lighttpd ("defaults 70") and
  # before the server, so whichever serves the page finds the key and login.
  # start_of PARAMS: the start number of "defaults NN" or "defaults NN KK", else nothing.
  # shellcheck disable=SC2086
  start_of() { set -- $1; [ "${1:-}" = defaults ] && [ $# -le 3 ] && case "${2:-}" in [0-9]|[0-9][0-9]) echo "$2" ;; esac; }
  s_first=$(start_of "$(bb_value "$bb" 'INITSCRIPT_PARAMS:${PN}-first-start-init')")
  s_server=$(start_of "$(bb_value "$bb" INITSCRIPT_PARAMS)")
  if [ -z "$s_first" ] || [ -z "$s_server" ]; then
    fault "INITSCRIPT_PARAMS are not 'defaults NN [KK]': '$(bb_value "$bb" 'INITSCRIPT_PARAMS:${PN}-first-start-init')', '$(bb_value "$bb" INITSCRIPT_PARAMS)'"
  elif [ "${s_first#0}" -ge 70 ] || [ "${s_first#0}" -ge "${s_server#0}" ]; then
    fault "the first-start script starts at $s_first: not before lighttpd (70) and the server ($s_server)"
  fi
  # A release's source (TEMPCOMP_SRC_URI, a git URL) is unpacked into the folder S names:
  # destsuffix under UNPACKDIR (5.1 and later) or WORKDIR (5.0, no UNPACKDIR). Without it,
  # no SRC_URI (externalsrc builds the checkout).
  git_uri='git://example.invalid/tempcomp.git;protocol=https;branch=main'
  for dirs in "UNPACKDIR=/w/sources WORKDIR=/w" "UNPACKDIR= WORKDIR=/w"; do
    # shellcheck disable=SC2086
    s_dir=$(bb_value "$bb" S | /usr/bin/python3 "$here/bb_expand.py" $dirs) || { fault "S does not expand ($dirs)"; continue; }
    uri=$(bb_value "$bb" SRC_URI | /usr/bin/python3 "$here/bb_expand.py" "TEMPCOMP_SRC_URI=$git_uri") ||
      { fault "SRC_URI does not expand"; break; }
    case "$uri" in "$git_uri;"*) ;; *) fault "SRC_URI is '$uri', not TEMPCOMP_SRC_URI's $git_uri"; break ;; esac
    dest=$(printf '%s\n' "${uri#"$git_uri"}" | tr ';' '\n' | sed -n 's/^destsuffix=//p')
    unpack=${dirs#UNPACKDIR=} unpack=${unpack%% *}
    [ -n "$unpack" ] || unpack=/w
    [ -n "$dest" ] && [ "$s_dir" = "$unpack/$dest" ] ||
      fault "($dirs) the release's source is unpacked to $unpack/${dest:-git (no destsuffix)}, but S is $s_dir"
  done
  uri=$(bb_value "$bb" SRC_URI | /usr/bin/python3 "$here/bb_expand.py" TEMPCOMP_SRC_URI=)
  [ -z "$uri" ] || fault "without TEMPCOMP_SRC_URI, SRC_URI is '$uri' (the checkout is built in place)"
  # ...and externalsrc builds this checkout, the one the layer lies in.
  checkout=$(bb_value "$bb" TEMPCOMP_CHECKOUT | /usr/bin/python3 "$here/bb_expand.py" "THISDIR=$(cd "${bb%/*}" && pwd)")
  ext=$(bb_value "$bb" EXTERNALSRC | /usr/bin/python3 "$here/bb_expand.py" TEMPCOMP_SRC_URI= "TEMPCOMP_CHECKOUT=$checkout")
  [ "$ext" = "$(cd "$src" && pwd)" ] || fault "without TEMPCOMP_SRC_URI, EXTERNALSRC is '$ext', not the checkout $(cd "$src" && pwd)"

  # do_install:append with the distro's unit folder /usr/lib (usrmerge) and /lib (without):
  # it runs (BitBake's set -e), the units end in that folder, nothing is left elsewhere.
  sed -n '/^do_install:append() {$/,/^}$/p' "$bb" | sed '1d;$d' >"$work/append.sh"
  for unitdir in /usr/lib/systemd/system /lib/systemd/system; do
    d=$work/append$(echo "$unitdir" | tr / -)
    rm -rf "$d" && cp -a "$target" "$d"
    sed -e "s|\${D}|$d|g; s|\${prefix}|/usr|g; s|\${systemd_system_unitdir}|$unitdir|g" "$work/append.sh" >"$d.sh"
    if grep -q '\${[A-Za-z_]' "$d.sh"; then
      fault "do_install:append refers to variables this test does not know: $(grep -o '\${[^}]*}' "$d.sh" | sort -u | tr '\n' ' ')"
      break
    fi
    sh -e "$d.sh" >"$d.log" 2>&1 || { cat "$d.log"; fault "unit folder $unitdir: do_install:append fails"; continue; }
    for u in $units; do
      [ -f "$d$unitdir/$u" ] || fault "unit folder $unitdir: no $u there after do_install"
    done
    left=$(cd "$d" && find usr/lib/systemd lib/systemd -name '*.service' 2>/dev/null | grep -v "^${unitdir#/}/" | tr '\n' ' ')
    [ -z "$left" ] || fault "unit folder $unitdir: units left outside it: $left"
    shipped "$d"
  done
  unitdir=/usr/lib/systemd/system
fi

[ "$failures" -eq 0 ] || { echo "$case: $failures fault(s); staged tree: $target"; exit 1; }
echo "$case: ok"
