#!/bin/sh
# Checks of a Debian package made by scripts/package.sh. Writes only under WORK_DIR.
# usage: deb_test.sh contents DEB_DIR ARCH VERSION WORK_DIR   control fields, files, modes, owners
#        deb_test.sh scripts DEB_DIR WORK_DIR                  postinst (with the package's set-up
#                                                               command) and postrm, in a private
#                                                               mount namespace with /etc and
#                                                               /var/log replaced by empty folders
#        deb_test.sh lintian DEB_DIR                           lintian, every level (fails without it)
#        deb_test.sh settings WORK_DIR                         scripts/package.sh with settings in
#                                                               the environment and as -D: they
#                                                               are in the package
#        deb_test.sh arch WORK_DIR                             TEMPCOMP_DEB_ARCH: cpack -G DEB of
#                                                               the static musl ARM build, whose
#                                                               compiler names no Debian architecture

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "deb_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
export LC_ALL=C   # one sort order for sort and comm
mode=$1 dir=$2
failures=0
fault() { echo "FAIL: $*"; failures=$((failures + 1)); }

if [ "$mode" = settings ]; then
  work=$dir
  rm -rf "$work"; mkdir -p "$work"
  top=$(cd "$(dirname "$0")/../.." && pwd)
  # TEMPCOMP_JOBS reaches the build: a ninja first on the PATH (the one CMake then finds)
  # records its arguments. The count differs from the default, this machine's cores.
  jobs=3; [ "$(nproc 2>/dev/null)" != 3 ] || jobs=2
  mkdir -p "$work/bin"
  printf '#!/bin/sh\necho "$*" >>"%s/ninja.calls"\nexec "%s" "$@"\n' "$work" "$(command -v ninja)" >"$work/bin/ninja"
  chmod 755 "$work/bin/ninja"
  deb=$(PATH="$work/bin:$PATH" TEMPCOMP_JOBS=$jobs \
        TEMPCOMP_HTTP_BIND=0.0.0.0 TEMPCOMP_HOSTS="device.local, Panel.example" TEMPCOMP_HTTPS_PORT=9443 \
        TEMPCOMP_STATIC=ON TEMPCOMP_LOG_DIR=/data/log/tempcomp TEMPCOMP_LOG_SYSLOG=OFF TEMPCOMP_CERT_DEVICE_NAMES=ON \
        TEMPCOMP_PAGE_LABEL="Air offset" TEMPCOMP_PAGE_UNIT="°C" \
        sh "$top/scripts/package.sh" --native --out-dir "$work" --version-suffix +site1 \
          -DTEMPCOMP_HTTP_PORT=9080 2>"$work/package.log") ||
    { tail -n 30 "$work/package.log"; echo "FAIL: package build with settings"; exit 1; }
  builds=$(grep -c -- '-j' "$work/ninja.calls" 2>/dev/null)
  if [ "$builds" -ge 1 ] && [ "$(grep -c -- "-j $jobs\( \|$\)" "$work/ninja.calls")" -eq "$builds" ]; then
    echo "ok   TEMPCOMP_JOBS=$jobs: ninja -j $jobs"
  else
    fault "TEMPCOMP_JOBS=$jobs: the build ran 'ninja $(tail -n 1 "$work/ninja.calls" 2>/dev/null)'"
  fi
  dpkg-deb -x "$deb" "$work/root"
  conf=$work/root/etc/tempcomp/lighttpd.conf snippet=$work/root/etc/lighttpd/conf-available/50-tempcomp.conf
  setup=$work/root/usr/sbin/tempcomp-web-setup page=$work/root/usr/share/tempcomp/settings.json
  # FILE FIXED-STRING: a line each setting must have put there.
  while read -r file text; do
    eval "f=\$$file"
    if grep -qF -- "$text" "$f"; then echo "ok   $file: $text"; else fault "$file has no '$text'"; fi
  done <<'EOF'
conf var.tempcomp_bind       = "0.0.0.0"
conf var.tempcomp_https_port = 9443
conf var.tempcomp_http_port  = 9080
conf /data/log/tempcomp
snippet |device\.local|panel\.example)
setup hosts="device.local Panel.example"
setup log_dir="/data/log/tempcomp"
conf var.tempcomp_log_syslog = "disable"
conf var.tempcomp_cert_device_names = "enable"
setup device_names="enable"
page "label": "Air offset"
page "unit": "°C"
EOF
  for p in tempcomp_get tempcomp_set; do
    ! readelf -l "$work/root/usr/lib/cgi-bin/$p" | grep -q 'program interpreter' || fault "$p is not static (TEMPCOMP_STATIC=ON)"
  done
  ! dpkg-deb -f "$deb" Depends | grep -q libc6 || fault "a static package depends on libc6: $(dpkg-deb -f "$deb" Depends)"
  v=$(dpkg-deb -f "$deb" Version)
  case "$v" in *+site1) ;; *) fault "--version-suffix +site1: Version is $v" ;; esac
  [ "$(basename "$deb")" = "tempcomp_${v}_$(dpkg --print-architecture).deb" ] || fault "file name $(basename "$deb") for version $v"
  [ "$failures" -eq 0 ] || exit 1
  echo "settings: ok"
  exit 0
fi

if [ "$mode" = arch ]; then
  # clang for musl gives CMake no multiarch triplet, so the package's architecture comes
  # from TEMPCOMP_DEB_ARCH alone: refused without it, armhf with it.
  work=$dir
  rm -rf "$work"; mkdir -p "$work"
  top=$(cd "$(dirname "$0")/../.." && pwd)
  configure() {
    cmake -S "$top" -B "$1" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/musl-arm-linux-musleabihf.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF -DTEMPCOMP_DEB=ON "$@" \
      >"$1.log" 2>&1
  }
  if configure "$work/unset"; then fault "configured without TEMPCOMP_DEB_ARCH (no architecture to name)"
  elif grep -q 'set TEMPCOMP_DEB_ARCH' "$work/unset.log"; then echo "ok   refused without TEMPCOMP_DEB_ARCH, naming it"
  else tail -n 5 "$work/unset.log"; fault "configure failed without naming TEMPCOMP_DEB_ARCH"; fi
  b=$work/armhf
  { configure "$b" -DTEMPCOMP_DEB_ARCH=armhf && cmake --build "$b" -j 4 >>"$b.log" 2>&1 &&
    (cd "$b" && cpack -G DEB >>"$b.log" 2>&1); } || { tail -n 20 "$b.log"; echo "FAIL: the armhf package"; exit 1; }
  deb=$(ls "$b"/tempcomp_*_armhf.deb 2>/dev/null)
  [ "$(echo "$deb" | grep -c .)" -eq 1 ] || { ls "$b"; echo "FAIL: no one tempcomp_*_armhf.deb"; exit 1; }
  a=$(dpkg-deb -f "$deb" Architecture)
  [ "$a" = armhf ] && echo "ok   Architecture: armhf" || fault "Architecture: $a, not armhf"
  dpkg-deb -x "$deb" "$work/root"
  for p in tempcomp_get tempcomp_set; do
    h=$(readelf -h "$work/root/usr/lib/cgi-bin/$p" 2>&1)
    if printf '%s\n' "$h" | grep -q 'Class: *ELF32' && printf '%s\n' "$h" | grep -q 'Machine: *ARM$'; then
      echo "ok   $p: 32-bit ARM"
    else fault "$p: $(printf '%s\n' "$h" | grep -E 'Class|Machine' | tr -s ' \n' ' ')"; fi
  done
  [ "$failures" -eq 0 ] || exit 1
  echo "arch: ok"
  exit 0
fi

debs=$(ls "$dir"/tempcomp_*.deb 2>/dev/null)
[ "$(echo "$debs" | grep -c .)" -eq 1 ] || { echo "FAIL: not exactly one package in $dir: $debs"; exit 1; }
deb=$debs

case "$mode" in
contents)
  arch=$3 version=$4 work=$5
  rm -rf "$work"; mkdir -p "$work"
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = tempcomp ] || fault "Package: $(field Package)"
  [ "$(field Version)" = "$version" ] || fault "Version: $(field Version), not $version"
  [ "$(field Architecture)" = "$arch" ] || fault "Architecture: $(field Architecture), not $arch"
  [ "$(basename "$deb")" = "tempcomp_${version}_$arch.deb" ] || fault "file name $(basename "$deb")"
  depends=$(field Depends)
  for d in lighttpd lighttpd-mod-openssl openssl; do
    echo "$depends" | tr ',' '\n' | grep -qE "^ *$d( |\$)" || fault "Depends lacks $d: $depends"
  done

  # The files, their modes and owners.
  dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sort >"$work/list"
  cat >"$work/want" <<'EOF'
drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/init.d/
-rwxr-xr-x root/root ./etc/init.d/tempcomp-web
-rwxr-xr-x root/root ./etc/init.d/tempcomp-web-first-start
drwxr-xr-x root/root ./usr/lib/systemd/
drwxr-xr-x root/root ./usr/lib/systemd/system/
-rw-r--r-- root/root ./usr/lib/systemd/system/tempcomp-web-first-start.service
-rw-r--r-- root/root ./usr/lib/systemd/system/tempcomp-web.service
drwxr-xr-x root/root ./usr/lib/tmpfiles.d/
-rw-r--r-- root/root ./usr/lib/tmpfiles.d/tempcomp.conf
drwxr-xr-x root/root ./usr/libexec/
drwxr-xr-x root/root ./usr/libexec/tempcomp/
-rwxr-xr-x root/root ./usr/libexec/tempcomp/tempcomp-first-start
-rwxr-xr-x root/root ./usr/libexec/tempcomp/tempcomp-web-ready
drwxr-xr-x root/root ./etc/lighttpd/
drwxr-xr-x root/root ./etc/lighttpd/conf-available/
-rw-r--r-- root/root ./etc/lighttpd/conf-available/50-tempcomp.conf
drwxr-xr-x root/root ./etc/tempcomp/
-rw-r--r-- root/root ./etc/tempcomp/lighttpd.conf
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/cgi-bin/
-rwxr-xr-x root/root ./usr/lib/cgi-bin/tempcomp_get
-rwxr-xr-x root/root ./usr/lib/cgi-bin/tempcomp_set
drwxr-xr-x root/root ./usr/sbin/
-rwxr-xr-x root/root ./usr/sbin/tempcomp-web-setup
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/tempcomp/
-rw-r--r-- root/root ./usr/share/doc/tempcomp/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tempcomp/copyright
-rw-r--r-- root/root ./usr/share/doc/tempcomp/README
drwxr-xr-x root/root ./usr/share/doc/tempcomp/examples/
-rw-r--r-- root/root ./usr/share/doc/tempcomp/examples/tempcomp.nft
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/tempcomp
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/tempcomp-web-setup.8.gz
drwxr-xr-x root/root ./usr/share/tempcomp/
-rw-r--r-- root/root ./usr/share/tempcomp/VERSION
-rw-r--r-- root/root ./usr/share/tempcomp/settings.json
drwxr-xr-x root/root ./usr/share/tempcomp/www/
-rw-r--r-- root/root ./usr/share/tempcomp/www/app.js
-rw-r--r-- root/root ./usr/share/tempcomp/www/index.html
lrwxrwxrwx root/root ./usr/share/tempcomp/www/settings.json
-rw-r--r-- root/root ./usr/share/tempcomp/www/status-401.html
-rw-r--r-- root/root ./usr/share/tempcomp/www/style.css
EOF
  sort "$work/want" -o "$work/want"
  # Each of these, as listed; more only as documentation (an example, say).
  missing=$(comm -23 "$work/want" "$work/list")
  extra=$(comm -13 "$work/want" "$work/list" | grep -vE '^-rw-r--r-- root/root \./usr/share/doc/tempcomp/[^/]+$')
  [ -z "$missing" ] || fault "missing, or with other mode or owner: $(echo "$missing" | tr '\n' ';')"
  [ -z "$extra" ] || fault "not expected in the package: $(echo "$extra" | tr '\n' ';')"

  # The page reads the integrator's settings in /etc, which no upgrade writes.
  link=$(dpkg-deb -c "$deb" | awk '$6 == "./usr/share/tempcomp/www/settings.json" { print $8 }')
  [ "$link" = /etc/tempcomp/settings.json ] || fault "www/settings.json points to '$link', not /etc/tempcomp/settings.json"
  # conffiles: the two configurations and the init scripts, and nothing else (the
  # integrator's site.conf and settings.json are no package's).
  dpkg-deb -e "$deb" "$work/control"
  printf '%s\n' /etc/init.d/tempcomp-web /etc/init.d/tempcomp-web-first-start /etc/lighttpd/conf-available/50-tempcomp.conf /etc/tempcomp/lighttpd.conf >"$work/conffiles.want"
  sort "$work/control/conffiles" | diff -u "$work/conffiles.want" - || fault "conffiles differ"
  for s in preinst postinst prerm postrm; do
    [ -x "$work/control/$s" ] || fault "no executable $s"
    sh -n "$work/control/$s" || fault "$s: shell syntax"
  done

  dpkg-deb -x "$deb" "$work/root"
  # The units' identity, umask and sandbox, each value whole (tests/packaging/unit-service.txt).
  for u in tempcomp-web.service tempcomp-web-first-start.service; do
    awk -v u="$u" '/^\[/ { sec = $0; next } sec == "[Service]" && /^[A-Za-z]+=/ && !/^Exec/ { print u ": " $0 }' \
      "$work/root/usr/lib/systemd/system/$u"
  done | sort >"$work/units.got"
  grep -v -e '^#' -e '^$' "$(dirname "$0")/unit-service.txt" | sort >"$work/units.want"
  diff -u "$work/units.want" "$work/units.got" || fault "the units' [Service] settings differ from tests/packaging/unit-service.txt"
  # The first start before either server, at boot under systemd and under SysV init (insserv
  # orders by the headers): Debian's lighttpd with the snippet needs the key too. Each name
  # a whole word of the value.
  while read -r f key name; do
    v=$(sed -n "s/^#* *$key[[:space:]]*//p" "$work/root$f" | head -n 1)
    case " $v " in *" $name "*) ;; *) fault "$f: $key '$v' does not name $name" ;; esac
  done <<'ORDER'
/usr/lib/systemd/system/tempcomp-web-first-start.service Before= lighttpd.service
/usr/lib/systemd/system/tempcomp-web-first-start.service Before= tempcomp-web.service
/usr/lib/systemd/system/tempcomp-web.service Requires= tempcomp-web-first-start.service
/usr/lib/systemd/system/tempcomp-web.service After= tempcomp-web-first-start.service
/etc/init.d/tempcomp-web-first-start X-Start-Before: lighttpd
/etc/init.d/tempcomp-web-first-start X-Start-Before: tempcomp-web
/etc/init.d/tempcomp-web-first-start Default-Start: 2
ORDER
  # postrm's actions that do nothing succeed (dpkg calls them when an install or upgrade
  # fails or is undone, and a failure there leaves the package half installed); a wrong
  # one is refused.
  while read -r action want; do
    DPKG_ROOT=$work/no-root sh "$work/control/postrm" "$action" >"$work/action.out" 2>&1
    rc=$?
    [ "$rc" = "$want" ] || fault "postrm $action: status $rc, want $want: $(cat "$work/action.out")"
  done <<'ACTIONS'
abort-install 0
failed-upgrade 0
abort-upgrade 0
upgrade 0
disappear 0
no-such-action 1
ACTIONS

  # The programs: stripped, for the package's architecture, and the C library version in
  # Depends is the highest one their symbol versions ask for.
  case "$arch" in
    armhf) machine=ARM objdump=arm-linux-gnueabihf-objdump ;;
    amd64) machine="Advanced Micro Devices X86-64" objdump=objdump ;;
    *) machine="" objdump=objdump ;;
  esac
  need=""
  for p in tempcomp_get tempcomp_set; do
    f=$work/root/usr/lib/cgi-bin/$p
    [ -f "$f" ] || continue
    [ -z "$machine" ] || readelf -h "$f" | grep -q "Machine:[[:space:]]*$machine\$" || fault "$p is not for $arch"
    ! readelf -S "$f" | grep -qE '\.(symtab|debug_info|comment)' || fault "$p is not stripped"
    v=$("$objdump" -T "$f" | grep -oE 'GLIBC_[0-9]+(\.[0-9]+)+' | sed 's/GLIBC_//' | sort -uV | tail -n 1)
    need=$(printf '%s\n%s\n' "$need" "$v" | grep . | sort -V | tail -n 1)
  done
  if [ -n "$need" ]; then
    echo "$depends" | tr ',' '\n' | grep -qE "^ *libc6 \(>= $need\)\$" ||
      fault "Depends should have libc6 (>= $need), the programs' highest GLIBC version: $depends"
  fi
  echo "Depends: $depends"

  # One version: the package's, the changelog's top entry, the version file, the programs'
  # string and the set-up command's.
  top=$(gzip -dc "$work/root/usr/share/doc/tempcomp/changelog.gz" | sed -n '1s/^tempcomp (\([^)]*\)).*/\1/p')
  [ "$top" = "$version" ] || fault "the changelog's top entry is '$top', not $version"
  [ "$(cat "$work/root/usr/share/tempcomp/VERSION")" = "$version" ] || fault "usr/share/tempcomp/VERSION is not $version"
  for p in tempcomp_get tempcomp_set; do
    grep -aqF "tempcomp version $version" "$work/root/usr/lib/cgi-bin/$p" || fault "$p carries no 'tempcomp version $version'"
  done
  v=$(sh "$work/root/usr/sbin/tempcomp-web-setup" --version)
  [ "$v" = "tempcomp-web-setup $version" ] || fault "tempcomp-web-setup --version: '$v'"
  ;;

scripts)
  work=$3
  rm -rf "$work"; mkdir -p "$work/etc/ssl" "$work/log" "$work/lib" "$work/bin"
  cp /etc/ssl/openssl.cnf "$work/etc/ssl/" 2>/dev/null || true
  echo 'root:x:0:0:root:/root:/bin/sh' >"$work/etc/passwd"
  echo 'root:x:0:' >"$work/etc/group"
  dpkg-deb -e "$deb" "$work/control"
  dpkg-deb -x "$deb" "$work/root"
  # The package's own set-up command, for the namespace's root as the server's user (only
  # uid 0 is mapped there, so not www-data).
  printf '#!/bin/sh\nexec sh "%s" --user root --group root "$@"\n' \
    "$work/root/usr/sbin/tempcomp-web-setup" >"$work/bin/tempcomp-web-setup"
  chmod +x "$work/bin/tempcomp-web-setup"
  # Inside: the namespace's own /etc, /var/log, /var/lib and the package's /usr/libexec, as a
  # running system (own PID namespace: the post-install's chroot test sees none); prints
  # what the checks below read.
  unshare --map-root-user --mount --pid --fork --mount-proc sh -c '
    set -u
    w=$1
    mount --bind "$w/etc" /etc && mount --bind "$w/log" /var/log && mount --bind "$w/lib" /var/lib &&
      mount --bind "$w/root/usr/libexec" /usr/libexec || exit 1
    # The first-start step calls the set-up command by its installed path: the wrapper is
    # put there, in a copy of /usr/sbin whose other entries lead to the real ones.
    mkdir -p "$w/host-sbin" "$w/sbin" && mount --bind /usr/sbin "$w/host-sbin" || exit 1
    for f in "$w"/host-sbin/*; do ln -s "$f" "$w/sbin/${f##*/}"; done
    rm -f "$w/sbin/tempcomp-web-setup" && cp "$w/bin/tempcomp-web-setup" "$w/sbin/" &&
      mount --bind "$w/sbin" /usr/sbin || exit 1
    export PATH="$w/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    # An image builder in a container that looks running says so: nothing made.
    TEMPCOMP_FIRST_START=boot "$w/control/postinst" configure >"$w/boot.out" 2>&1; echo "boot=$?"
    # (the page settings are no secret: an image has them)
    find /etc/tempcomp /var/log/tempcomp ! -type d ! -name settings.json 2>/dev/null | sed "s/^/boot_made=/"
    # The host may itself be a container, which the post-install takes for an image build:
    # this is the running device (the device image test checks what it detects).
    export TEMPCOMP_FIRST_START=install
    # A first-start step that fails (a file where the log folder goes) leaves the package
    # configured: it runs again at the next start.
    : >/var/log/tempcomp
    "$w/control/postinst" configure >"$w/failed-first.out" 2>&1; echo "failed_first=$?"
    rm -f /var/log/tempcomp
    "$w/control/postinst" configure >"$w/first.out" 2>&1; echo "first=$?"
    for f in /etc/tempcomp/admin-password /etc/tempcomp/tls/key.pem /etc/tempcomp/tls/cert.pem \
             /etc/tempcomp/users /var/log/tempcomp; do
      echo "state=$f $(stat -c "%a %U:%G" "$f" 2>&1)"
    done
    cat /etc/tempcomp/admin-password 2>/dev/null | sed "s/^/file=/"
    sed "s/^/users=/" /etc/tempcomp/users 2>/dev/null
    "$w/control/postinst" configure 1.0.0 >"$w/again.out" 2>&1; echo "again=$?"
    cat /etc/tempcomp/admin-password 2>/dev/null | sed "s/^/file_after=/"
    sed "s/^/users_after=/" /etc/tempcomp/users 2>/dev/null
    # A boot with a fresh /var: the first-start step makes the log folder alone again.
    secrets=$(cat /etc/tempcomp/tls/key.pem /etc/tempcomp/tls/cert.pem /etc/tempcomp/users | md5sum)
    rm -rf /var/log/tempcomp
    /usr/libexec/tempcomp/tempcomp-first-start >"$w/fresh-var.out" 2>&1; echo "fresh_var=$?"
    echo "fresh_var_log=$(stat -c "%a %U:%G %F" /var/log/tempcomp 2>&1)"
    [ "$(cat /etc/tempcomp/tls/key.pem /etc/tempcomp/tls/cert.pem /etc/tempcomp/users | md5sum)" = "$secrets" ] &&
      echo "fresh_var_secrets=kept"
    mkdir -p /etc/lighttpd/conf-enabled &&
      ln -s ../conf-available/50-tempcomp.conf /etc/lighttpd/conf-enabled/50-tempcomp.conf
    "$w/control/postrm" remove; echo "remove=$?"
    [ -e /etc/tempcomp/users ] && echo "users_after_remove=kept"
    [ -L /etc/lighttpd/conf-enabled/50-tempcomp.conf ] && echo "snippet_after_remove=enabled"
    # Installed again (dpkg passes the removed version): the snippet enabled again, once. The
    # administrator who then disables it keeps it disabled through the next upgrade.
    "$w/control/postinst" configure "$2" >"$w/reinstall.out" 2>&1; echo "reinstall=$?"
    [ -L /etc/lighttpd/conf-enabled/50-tempcomp.conf ] && echo "snippet_after_reinstall=enabled"
    rm -f /etc/lighttpd/conf-enabled/50-tempcomp.conf
    "$w/control/postinst" configure "$2" >>"$w/reinstall.out" 2>&1; echo "upgrade_disabled=$?"
    [ -L /etc/lighttpd/conf-enabled/50-tempcomp.conf ] && echo "snippet_after_upgrade=enabled"
    "$w/control/postrm" remove >>"$w/reinstall.out" 2>&1 || echo "remove_again=failed"
    "$w/control/postrm" purge; echo "purge=$?"
    for f in /etc/tempcomp/users /etc/tempcomp/admin-password /etc/tempcomp/tls/key.pem \
             /etc/tempcomp/tls/cert.pem /etc/tempcomp /var/log/tempcomp; do
      [ -e "$f" ] && echo "left=$f"
    done
    [ -L /etc/lighttpd/conf-enabled/50-tempcomp.conf ] && echo "left=conf-enabled link"
    # Installed again, with the server'"'"'s logs and their rotations, and the administrator'"'"'s
    # own files beside each of ours: purge removes ours by name, and only those.
    "$w/control/postinst" configure >"$w/third.out" 2>&1; echo "third=$?"
    for f in error.log error.log.1 cgi-stderr.log cgi-stderr.log.12; do echo line >"/var/log/tempcomp/$f"; done
    for f in /etc/tempcomp/site.conf.orig /etc/tempcomp/users.bak /etc/tempcomp/tls/other-cert.pem \
             /var/log/tempcomp/notes.txt /var/log/tempcomp/error.log.save /var/log/tempcomp/cgi-stderr.logs; do
      echo "the administrator'"'"'s" >"$f"
    done
    "$w/control/postrm" remove >/dev/null 2>&1 && "$w/control/postrm" purge >/dev/null 2>&1; echo "purge2=$?"
    find /etc/tempcomp /var/log/tempcomp 2>/dev/null | sort | sed "s/^/kept=/"
    exit 0' ns "$work" "$(dpkg-deb -f "$deb" Version)" >"$work/result" 2>&1
  r() { sed -n "s/^$1=//p" "$work/result"; }
  sed '/^file/d; /^users/d' "$work/result"
  [ "$(r boot)" = 0 ] && [ -z "$(r boot_made)" ] && grep -q 'not a running system' "$work/boot.out" ||
    fault "postinst with TEMPCOMP_FIRST_START=boot: status $(r boot), made '$(r boot_made | tr '\n' ' ')': $(cat "$work/boot.out")"
  [ "$(r failed_first)" = 0 ] && grep -q 'runs again at the next start' "$work/failed-first.out" ||
    fault "postinst whose first-start step failed: status $(r failed_first): $(cat "$work/failed-first.out")"
  [ "$(r first)" = 0 ] || { cat "$work/first.out"; fault "postinst configure failed"; }
  # Modes and owners, whole (only root is mapped here: the server's user and group are root).
  want_state='/etc/tempcomp/admin-password 600 root:root
/etc/tempcomp/tls/key.pem 600 root:root
/etc/tempcomp/tls/cert.pem 644 root:root
/etc/tempcomp/users 640 root:root
/var/log/tempcomp 750 root:root'
  [ "$(r state)" = "$want_state" ] || fault "what postinst made, modes and owners: $(r state | tr '\n' ';') (want $(echo "$want_state" | tr '\n' ';'))"
  password=$(r file | grep -oE '[0-9a-f]{32}' | head -n 1)
  [ -n "$password" ] || fault "no generated password in admin-password"
  # The password in the file is the one the users file holds (htdigest: md5 of user:realm:password).
  ha1=$(printf 'admin:tempcomp:%s' "$password" | md5sum | cut -d' ' -f1)
  [ "$(r users)" = "admin:tempcomp:$ha1" ] || fault "users file '$(r users)' is not admin with the password in admin-password"
  [ -z "$password" ] || ! grep -q "$password" "$work/first.out" ||
    fault "postinst showed the password on its output"
  grep -q 'admin-password' "$work/first.out" || fault "postinst does not say where the password is"
  grep -q 'made the TLS key' "$work/first.out" || fault "postinst hid the set-up's other messages"
  [ "$(r again)" = 0 ] || { cat "$work/again.out"; fault "postinst on upgrade failed"; }
  [ "$(r file_after)" = "$(r file)" ] && [ "$(r users_after)" = "$(r users)" ] ||
    fault "postinst on upgrade changed the password or the users file"
  ! grep -q 'admin-password' "$work/again.out" || fault "postinst on upgrade speaks of a new password"
  [ "$(r fresh_var) $(r fresh_var_log) $(r fresh_var_secrets)" = "0 750 root:root directory kept" ] ||
    fault "first start on a fresh /var: $(r fresh_var) $(r fresh_var_log) $(r fresh_var_secrets): $(cat "$work/fresh-var.out")"
  [ "$(r remove)" = 0 ] && [ "$(r users_after_remove)" = kept ] || fault "postrm remove: status $(r remove), users file $(r users_after_remove)"
  [ -z "$(r snippet_after_remove)" ] || fault "postrm remove left the snippet enabled, its programs gone"
  [ "$(r reinstall) $(r snippet_after_reinstall)" = "0 enabled" ] ||
    fault "install again after remove: status $(r reinstall), snippet '$(r snippet_after_reinstall)' (want enabled again): $(cat "$work/reinstall.out")"
  [ "$(r upgrade_disabled)" = 0 ] && [ -z "$(r snippet_after_upgrade)$(r remove_again)" ] ||
    fault "the snippet, disabled after that reinstall, was enabled again by the next upgrade (status $(r upgrade_disabled)$(r remove_again))"
  [ "$(r purge)" = 0 ] || fault "postrm purge failed"
  [ -z "$(r left)" ] || fault "postrm purge left: $(r left | tr '\n' ' ')"
  want_kept='/etc/tempcomp
/etc/tempcomp/site.conf.orig
/etc/tempcomp/tls
/etc/tempcomp/tls/other-cert.pem
/etc/tempcomp/users.bak
/var/log/tempcomp
/var/log/tempcomp/cgi-stderr.logs
/var/log/tempcomp/error.log.save
/var/log/tempcomp/notes.txt'
  [ "$(r third)" = 0 ] && [ "$(r purge2)" = 0 ] || fault "install again, then purge: status $(r third), $(r purge2)"
  [ "$(r kept)" = "$want_kept" ] ||
    fault "purge beside the administrator's files left: $(r kept | tr '\n' ' '); want exactly: $(echo "$want_kept" | tr '\n' ' ')"

  # preinst moves an edited settings block out of a configuration file on an upgrade from a
  # release before 1.1.0 alone; from 1.1.0 on, in any of its builds (the 64-bit time one is
  # 1.1.0~t64, an integrator's +site1), an edited file is dpkg's to keep. On a root of its
  # own (DPKG_ROOT), with the standalone configuration edited and the previous package's
  # conffile sum from a dpkg-query stand-in.
  conf=/etc/tempcomp/lighttpd.conf
  mkdir -p "$work/pre-bin"
  printf '#!/bin/sh\necho " %s %s"\n' "$conf" "$(md5sum <"$work/root$conf" | cut -d' ' -f1)" >"$work/pre-bin/dpkg-query"
  chmod 755 "$work/pre-bin/dpkg-query"
  while read -r action from want; do
    pre=$work/preinst-root
    rm -rf "$pre"; mkdir -p "$pre/etc/tempcomp"
    sed '/^## Settings/,/^## End of settings/s/^\(var\.tempcomp_https_port *= *\)[0-9]*/\19443/' "$work/root$conf" >"$pre$conf"
    edited=$(md5sum <"$pre$conf")
    PATH="$work/pre-bin:$PATH" DPKG_ROOT=$pre sh "$work/control/preinst" "$action" "$from" >"$work/preinst.out" 2>&1 ||
      { fault "preinst $action $from failed: $(cat "$work/preinst.out")"; continue; }
    if [ "$want" = moved ]; then
      cmp -s "$pre$conf" "$work/root$conf" && [ "$(md5sum <"$pre$conf.dpkg-old" 2>/dev/null)" = "$edited" ] &&
        grep -qx 'var.tempcomp_https_port := 9443' "$pre/etc/tempcomp/site.conf" 2>/dev/null ||
        fault "preinst $action $from: the edited settings block not moved to site.conf: $(cat "$work/preinst.out")"
    else
      [ "$(md5sum <"$pre$conf")" = "$edited" ] && [ ! -e "$pre$conf.dpkg-old" ] && [ ! -e "$pre/etc/tempcomp/site.conf" ] ||
        fault "preinst $action $from: the edited configuration file replaced: $(cat "$work/preinst.out")"
    fi
  done <<'EOF'
upgrade 1.0.0 moved
upgrade 1.0.0+site1 moved
upgrade 1.0.9 moved
install 1.0.0 moved
upgrade 1.1.0 kept
upgrade 1.1.0~t64 kept
upgrade 1.1.0~t64+site1 kept
upgrade 1.1.0+site1 kept
install 1.1.0~t64 kept
EOF

  # The package's tmpfiles.d line as systemd applies it at boot (--boot --create --remove),
  # on a root of its own with the server's user: the log folder, its mode and owner, and on
  # the next boot the logs in it kept. Owners need the real root.
  tmpfiles=$work/root/usr/lib/tmpfiles.d/tempcomp.conf
  if [ "$(id -u)" -ne 0 ] || ! command -v systemd-tmpfiles >/dev/null 2>&1; then
    echo "note: tmpfiles.d line not applied (needs root and systemd-tmpfiles)"
  else
    t=$work/tmpfiles-root
    mkdir -p "$t/etc"
    printf 'root:x:0:0::/root:/bin/sh\nwww-data:x:33:33::/var/www:/usr/sbin/nologin\n' >"$t/etc/passwd"
    printf 'root:x:0:\nwww-data:x:33:\n' >"$t/etc/group"
    log=$(awk '!/^#/ && NF { print $2 }' "$tmpfiles")
    boot() { systemd-tmpfiles --boot --create --remove --root="$t" "$tmpfiles" >"$work/tmpfiles.out" 2>&1; }
    boot || fault "systemd-tmpfiles: $(cat "$work/tmpfiles.out")"
    [ "$(stat -c '%a %U:%G %F' "$t$log" 2>&1)" = "750 www-data:www-data directory" ] ||
      fault "tmpfiles.d made $log as: $(stat -c '%a %U:%G %F' "$t$log" 2>&1) (want 750 www-data:www-data directory)"
    echo "a log line" >"$t$log/error.log"
    boot && [ -f "$t$log/error.log" ] || fault "the next boot's tmpfiles.d removed the log in $log"
  fi
  ;;

lintian)
  command -v lintian >/dev/null 2>&1 || { echo "FAIL: lintian is not installed (scripts/install-deps.sh package)"; exit 1; }
  # Every tag fails, down to pedantic. Overrides, each with its reason: packaging/lintian-overrides
  # (with --show-overrides lintian exits 2 whenever one applies).
  out=$(lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$deb" 2>&1)
  rc=$?
  printf '%s\n' "$out" | grep -v 'running with root privileges'
  [ "$rc" -eq 0 ] || fault "lintian found tags (status $rc)"
  ;;
*) echo "unknown mode $mode" >&2; exit 2 ;;
esac

[ "$failures" -eq 0 ] || { echo "$mode: $failures fault(s) in $deb"; exit 1; }
echo "$mode: ok ($deb)"
