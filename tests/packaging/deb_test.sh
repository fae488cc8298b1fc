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
  deb=$(TEMPCOMP_HTTP_BIND=0.0.0.0 TEMPCOMP_HOSTS="device.local, Panel.example" TEMPCOMP_HTTPS_PORT=9443 \
        TEMPCOMP_STATIC=ON TEMPCOMP_LOG_DIR=/data/log/tempcomp \
        sh "$top/scripts/package.sh" --native --out-dir "$work" -DTEMPCOMP_HTTP_PORT=9080 2>"$work/package.log") ||
    { tail -n 30 "$work/package.log"; echo "FAIL: package build with settings"; exit 1; }
  dpkg-deb -x "$deb" "$work/root"
  conf=$work/root/etc/tempcomp/lighttpd.conf snippet=$work/root/etc/lighttpd/conf-available/50-tempcomp.conf
  setup=$work/root/usr/sbin/tempcomp-web-setup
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
EOF
  for p in tempcomp_get tempcomp_set; do
    ! readelf -l "$work/root/usr/lib/cgi-bin/$p" | grep -q 'program interpreter' || fault "$p is not static (TEMPCOMP_STATIC=ON)"
  done
  ! dpkg-deb -f "$deb" Depends | grep -q libc6 || fault "a static package depends on libc6: $(dpkg-deb -f "$deb" Depends)"
  [ "$failures" -eq 0 ] || exit 1
  echo "settings: ok"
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
drwxr-xr-x root/root ./usr/lib/systemd/
drwxr-xr-x root/root ./usr/lib/systemd/system/
-rw-r--r-- root/root ./usr/lib/systemd/system/tempcomp-web-first-start.service
-rw-r--r-- root/root ./usr/lib/systemd/system/tempcomp-web.service
drwxr-xr-x root/root ./usr/lib/tmpfiles.d/
-rw-r--r-- root/root ./usr/lib/tmpfiles.d/tempcomp.conf
drwxr-xr-x root/root ./usr/libexec/
drwxr-xr-x root/root ./usr/libexec/tempcomp/
-rwxr-xr-x root/root ./usr/libexec/tempcomp/tempcomp-first-start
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
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/tempcomp
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/tempcomp-web-setup.8.gz
drwxr-xr-x root/root ./usr/share/tempcomp/
-rw-r--r-- root/root ./usr/share/tempcomp/VERSION
drwxr-xr-x root/root ./usr/share/tempcomp/www/
-rw-r--r-- root/root ./usr/share/tempcomp/www/app.js
-rw-r--r-- root/root ./usr/share/tempcomp/www/index.html
-rw-r--r-- root/root ./usr/share/tempcomp/www/settings.json
-rw-r--r-- root/root ./usr/share/tempcomp/www/style.css
EOF
  sort "$work/want" -o "$work/want"
  # Each of these, as listed; more only as documentation (an example, say).
  missing=$(comm -23 "$work/want" "$work/list")
  extra=$(comm -13 "$work/want" "$work/list" | grep -vE '^-rw-r--r-- root/root \./usr/share/doc/tempcomp/[^/]+$')
  [ -z "$missing" ] || fault "missing, or with other mode or owner: $(echo "$missing" | tr '\n' ';')"
  [ -z "$extra" ] || fault "not expected in the package: $(echo "$extra" | tr '\n' ';')"

  # conffiles: the two configurations and the init script, and nothing else.
  dpkg-deb -e "$deb" "$work/control"
  printf '%s\n' /etc/init.d/tempcomp-web /etc/lighttpd/conf-available/50-tempcomp.conf /etc/tempcomp/lighttpd.conf >"$work/conffiles.want"
  sort "$work/control/conffiles" | diff -u "$work/conffiles.want" - || fault "conffiles differ"
  for s in postinst prerm postrm; do
    [ -x "$work/control/$s" ] || fault "no executable $s"
    sh -n "$work/control/$s" || fault "$s: shell syntax"
  done

  # The programs: stripped, for the package's architecture, and the C library version in
  # Depends is the highest one their symbol versions ask for.
  dpkg-deb -x "$deb" "$work/root"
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
    export PATH="$w/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    "$w/control/postinst" configure >"$w/first.out" 2>&1; echo "first=$?"
    for f in /etc/tempcomp/admin-password /etc/tempcomp/tls/key.pem /etc/tempcomp/users; do
      [ -e "$f" ] && echo "mode $f $(ls -l "$f" | cut -c1-10)"
    done
    cat /etc/tempcomp/admin-password 2>/dev/null | sed "s/^/file=/"
    sed "s/^/users=/" /etc/tempcomp/users 2>/dev/null
    "$w/control/postinst" configure 1.0.0 >"$w/again.out" 2>&1; echo "again=$?"
    cat /etc/tempcomp/admin-password 2>/dev/null | sed "s/^/file_after=/"
    sed "s/^/users_after=/" /etc/tempcomp/users 2>/dev/null
    mkdir -p /etc/lighttpd/conf-enabled &&
      ln -s ../conf-available/50-tempcomp.conf /etc/lighttpd/conf-enabled/50-tempcomp.conf
    "$w/control/postrm" remove; echo "remove=$?"
    [ -e /etc/tempcomp/users ] && echo "users_after_remove=kept"
    [ -L /etc/lighttpd/conf-enabled/50-tempcomp.conf ] && echo "snippet_after_remove=enabled"
    "$w/control/postrm" purge; echo "purge=$?"
    for f in /etc/tempcomp/users /etc/tempcomp/admin-password /etc/tempcomp/tls/key.pem \
             /etc/tempcomp/tls/cert.pem /etc/tempcomp /var/log/tempcomp; do
      [ -e "$f" ] && echo "left=$f"
    done
    [ -L /etc/lighttpd/conf-enabled/50-tempcomp.conf ] && echo "left=conf-enabled link"
    exit 0' ns "$work" >"$work/result" 2>&1
  r() { sed -n "s/^$1=//p" "$work/result"; }
  sed '/^file/d; /^users/d' "$work/result"
  [ "$(r first)" = 0 ] || { cat "$work/first.out"; fault "postinst configure failed"; }
  grep -q '^mode /etc/tempcomp/admin-password -rw-------$' "$work/result" || fault "admin-password is not 0600"
  grep -q '^mode /etc/tempcomp/tls/key.pem -rw-------$' "$work/result" || fault "no TLS key of mode 0600"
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
  [ "$(r remove)" = 0 ] && [ "$(r users_after_remove)" = kept ] || fault "postrm remove: status $(r remove), users file $(r users_after_remove)"
  [ -z "$(r snippet_after_remove)" ] || fault "postrm remove left the snippet enabled, its programs gone"
  [ "$(r purge)" = 0 ] || fault "postrm purge failed"
  [ -z "$(r left)" ] || fault "postrm purge left: $(r left | tr '\n' ' ')"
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
