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
users="" logs=""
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

check_tree "$stage" "$prefix" "$sysconf" "$state" "$cgi" "$www" "$sbin" "$users" "$logs"
[ "$failures" -eq 0 ] || { echo "$case: $failures fault(s); staged tree: $stage"; exit 1; }
echo "$case: ok"
