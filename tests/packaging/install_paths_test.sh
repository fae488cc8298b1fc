#!/bin/sh
# Configures a scratch build the way one kind of packager does, installs it with DESTDIR and
# checks where the files went and which paths the installed configuration names.
# usage: install_paths_test.sh CASE SOURCE_DIR WORK_DIR
#   CASE: buildroot (prefix /usr and nothing else), debian (/etc and /var passed),
#         absolute (absolute program, page, users file and log folders), opt (prefix /opt/tempcomp)

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "install_paths_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
case=$1 src=$2 work=$3
. "$(dirname "$0")/check_tree.sh"

prefix=/usr sysconf=/etc state=/var
cgi=/usr/lib/cgi-bin www=/usr/share/tempcomp/www sbin=/usr/sbin
users="" logs="" cert="" key=""
case "$case" in
  buildroot) set -- -DCMAKE_INSTALL_PREFIX=/usr ;;
  # As debhelper's cmake step configures (multiarch LIBDIR: the programs stay in lib/cgi-bin).
  debian) set -- -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_SYSCONFDIR=/etc -DCMAKE_INSTALL_LOCALSTATEDIR=/var \
                 -DCMAKE_INSTALL_RUNSTATEDIR=/run -DCMAKE_INSTALL_LIBDIR=lib/x86_64-linux-gnu \
                 -DCMAKE_BUILD_TYPE=None -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
                 -DCMAKE_EXPORT_NO_PACKAGE_REGISTRY=ON -DFETCHCONTENT_FULLY_DISCONNECTED=ON ;;
  absolute)
    set -- -DCMAKE_INSTALL_PREFIX=/usr -DTEMPCOMP_CGI_DIR=/var/www/cgi-bin -DTEMPCOMP_WWW_DIR=/var/www/tempcomp \
           -DTEMPCOMP_USERS_FILE=/data/tempcomp/users -DTEMPCOMP_LOG_DIR=/data/log/tempcomp
    cgi=/var/www/cgi-bin www=/var/www/tempcomp users=/data/tempcomp/users logs=/data/log/tempcomp ;;
  # Every installation setting of the server with a value of its own (checked below, whole).
  settings)
    set -- -DCMAKE_INSTALL_PREFIX=/usr -DTEMPCOMP_TLS_CERT=/data/tls/device.crt -DTEMPCOMP_TLS_KEY=/data/tls/device.key \
           -DTEMPCOMP_USERS_FILE=/data/users.digest -DTEMPCOMP_LOG_DIR=/data/log -DTEMPCOMP_LOG_SYSLOG=OFF \
           -DTEMPCOMP_HTTP_USER=tcweb -DTEMPCOMP_HTTP_GROUP=tcgroup -DTEMPCOMP_HTTP_BIND=192.0.2.7 \
           -DTEMPCOMP_HTTPS_PORT=9443 -DTEMPCOMP_HTTP_PORT=9080 "-DTEMPCOMP_HOSTS=panel.example, b-2.example"
    users=/data/users.digest logs=/data/log cert=/data/tls/device.crt key=/data/tls/device.key ;;
  opt)
    set -- -DCMAKE_INSTALL_PREFIX=/opt/tempcomp
    prefix=/opt/tempcomp sysconf=/etc/opt/tempcomp state=/var/opt/tempcomp
    cgi=$prefix/lib/cgi-bin www=$prefix/share/tempcomp/www sbin=$prefix/sbin ;;
  *) echo "unknown case $case" >&2; exit 2 ;;
esac

expect_version=$(sed -n 's/^project(tempcomp VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
rm -rf "$work"
mkdir -p "$work"
build=$work/build stage=$work/stage
# Only what the install needs: the two programs (the rest is configured files).
if ! cmake -S "$src" -B "$build" -G Ninja -DBUILD_TESTING=OFF "$@" >"$work/configure.log" 2>&1; then
  cat "$work/configure.log"; echo "FAIL: configure"; exit 1
fi
if ! { cmake --build "$build" -j 4 --target tempcomp_get tempcomp_set &&
       DESTDIR=$stage cmake --install "$build"; } >"$work/build.log" 2>&1; then
  cat "$work/build.log"; echo "FAIL: build or install"; exit 1
fi

check_tree "$stage" "$prefix" "$sysconf" "$state" "$cgi" "$www" "$sbin" "$users" "$logs" "$cert" "$key"
if [ "$case" = settings ]; then
  # block FILE: the settings block's assignments, one a line, spaces squeezed.
  block() { sed -n '/^## Settings/,/^## End of settings/{/^var\./p}' "$1" | tr -s ' '; }
  want='var.tempcomp_bind = "192.0.2.7"
var.tempcomp_http_port = 9080
var.tempcomp_https_port = 9443
var.tempcomp_tls_cert = "/data/tls/device.crt"
var.tempcomp_tls_key = "/data/tls/device.key"
var.tempcomp_cert_device_names = "disable"
var.tempcomp_log_syslog = "disable"
var.tempcomp_log_dir = "/data/log"
var.tempcomp_log_cap = "262144"
var.tempcomp_user = "tcweb"
var.tempcomp_group = "tcgroup"'
  got=$(block "$stage/etc/tempcomp/lighttpd.conf")
  [ "$got" = "$want" ] || fault "the standalone settings block: $(echo "$got" | tr '\n' ';')"
  got=$(block "$stage/etc/lighttpd/conf-available/50-tempcomp.conf" | grep -e _users -e _host_re)
  want='var.tempcomp_users = "/data/users.digest"
var.tempcomp_host_re = "^(localhost|[0-9]{1,3}(\.[0-9]{1,3}){3}|\[[0-9A-Fa-f:.]+\]|panel\.example|b-2\.example)(:[0-9]+)?$"'
  [ "$got" = "$want" ] || fault "the snippet's users file and host names: $(echo "$got" | tr '\n' ';')"
  got=$(sh "$stage/usr/sbin/tempcomp-web-setup" --help | sed -n 's/^ *--\(user\|group\|hosts\) .*(\(.*\))$/\1=\2/p' | paste -sd' ')
  [ "$got" = "user=tcweb group=tcgroup hosts=panel.example b-2.example" ] || fault "the set-up's defaults: $got"
  got=$(grep -v '^#' "$stage/usr/lib/tmpfiles.d/tempcomp.conf" | grep .)
  [ "$got" = "d /data/log 0750 tcweb tcgroup -" ] || fault "tmpfiles.d: $got"
  got=$(grep '^define tempcomp_web_ports' "$build/deploy/tempcomp.nft")
  [ "$got" = "define tempcomp_web_ports = { 9080, 9443 }" ] || fault "the firewall rule's ports: $got"
fi
[ "$failures" -eq 0 ] || { echo "$case: $failures fault(s); staged tree: $stage"; exit 1; }
echo "$case: ok"
