#!/bin/sh
# Where the standalone server listens, for each form of TEMPCOMP_HTTP_BIND: the project
# configured with it (the values that cannot work refused then), its configuration
# installed, the first start run, the installed configuration checked (-tt) and started,
# and both ports tried on each address of this network namespace: loopback and an
# interface with an IPv4 and an IPv6 address (documentation ranges, in this namespace only).
# Run in a private network namespace (tests/web/isolate.sh).
# usage: bind_test.sh SOURCE_DIR RUN_DIR      (CMAKE in the environment: the cmake to use)

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "bind_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
here=$(cd "$(dirname "$0")" && pwd)
src=$1
. "$here/run_dir.sh"
place_run "$2"
cmake=${CMAKE:-cmake}
failures=0
check() {
  if [ "$2" = "$3" ]; then printf 'ok   %s\n' "$1"
  else printf 'FAIL %s\n    expected: %s\n    got:      %s\n' "$1" "$2" "$3"; failures=$((failures + 1)); fi
}
v4=192.0.2.9 v6=2001:db8::9
ip link add tb0 type veth peer name tb1 && ip link set tb0 up && ip link set tb1 up &&
  ip addr add "$v4/24" dev tb0 && ip addr add "$v6/64" dev tb0 nodad ||
  { echo "bind: could not add an interface (run under tests/web/isolate.sh)"; exit 1; }
# As the real root the server drops to www-data, as on a device; else it runs as the caller.
real_root=0
[ "$(id -u)" -eq 0 ] && [ "$(awk '{print $1, $2, $3}' /proc/self/uid_map)" = "0 0 4294967295" ] && real_root=1

# answers: for each address, the HTTPS and the plain port's status ("-": nothing listens).
answers() {
  for a in 127.0.0.1 "[::1]" "$v4" "[$v6]"; do
    s=$(curl -s -g --cacert "$cert" -o /dev/null -w '%{http_code}' --max-time 5 "https://$a:8443/" 2>/dev/null)
    p=$(curl -s -g -o /dev/null -w '%{http_code}' --max-time 5 "http://$a:8080/" 2>/dev/null)
    printf '%s/%s ' "$(echo "$s" | sed 's/^000$/-/')" "$(echo "$p" | sed 's/^000$/-/')"
  done
}

# One build folder, configured again for each row: a first configure takes seconds, another
# a fraction of one.
build=$run/build
# Each row: the setting | what the configuration holds | the answers on 127.0.0.1, [::1],
# the IPv4 and the IPv6 address (401: the page's login over TLS; 301: the redirect).
while IFS='|' read -r value written expected; do
  d=$run/$(printf '%s' "$value" | tr -c 'A-Za-z0-9.' _)
  mkdir -p "$d"
  "$cmake" -S "$src" -B "$build" -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX="$d/prefix" \
    -DTEMPCOMP_HTTP_BIND="$value" -DTEMPCOMP_LOG_SYSLOG=OFF >"$d/configure.log" 2>&1; rc=$?
  if [ "$written" = refused ]; then
    check "TEMPCOMP_HTTP_BIND='$value': refused at configure time, with its value" "1 1" \
      "$( [ "$rc" -ne 0 ] && echo 1) $(grep -cF "TEMPCOMP_HTTP_BIND: '$value' is not" "$d/configure.log")"
    continue
  fi
  "$cmake" --install "$build" --component web >"$d/install.log" 2>&1 || { cat "$d/install.log"; exit 1; }
  conf=$d/prefix/etc/tempcomp/lighttpd.conf
  check "TEMPCOMP_HTTP_BIND='$value': the configuration binds $written" "var.tempcomp_bind = \"$written\"" \
    "$(sed -n 's/^\(var\.tempcomp_bind\) *= */\1 = /p' "$conf")"
  user=www-data group=www-data
  if [ "$real_root" -eq 0 ]; then
    user=$(id -un) group=$(id -gn)
    sed -i 's#^\(var\.tempcomp_\(user\|group\) *= *\)".*"#\1""#' "$conf"
  fi
  cert=$d/prefix/etc/tempcomp/tls/cert.pem
  # A stand-in program that shows the address the server gives it.
  mkdir -p "$d/prefix/lib/cgi-bin"
  printf '#!/bin/sh\nprintf "Content-Type: text/plain\\n\\nREMOTE_ADDR=%%s\\n" "$REMOTE_ADDR"\n' \
    >"$d/prefix/lib/cgi-bin/tempcomp_get"
  chmod 755 "$d/prefix/lib/cgi-bin/tempcomp_get"
  # Every address: the device's addresses come from the installed settings block
  # (cert_device_names), not from --hosts; the answers below need them in the certificate.
  hosts="$v4 $v6"
  if [ "$value" = all ]; then
    hosts=""
    sed -i 's#^\(var\.tempcomp_cert_device_names *= *\)".*"#\1"enable"#' "$conf"
  fi
  "$d/prefix/sbin/tempcomp-web-setup" --generate --user "$user" --group "$group" \
    --hosts "$hosts" >"$d/setup.log" 2>&1 || { cat "$d/setup.log"; exit 1; }
  lighttpd -tt -f "$conf" >"$d/check.log" 2>&1; rc=$?
  check "TEMPCOMP_HTTP_BIND='$value': the installed configuration loads" 0 "$rc"
  lighttpd -D -f "$conf" 2>"$d/stderr.log" &
  lpid=$!
  # Up once it listens on both ports (bounded), or once it has exited.
  i=0
  until [ "$(ss -Hltn 'sport = :8443 or sport = :8080' | wc -l)" -ge 2 ]; do
    kill -0 "$lpid" 2>/dev/null && [ "$i" -lt 100 ] || break
    i=$((i + 1)); sleep 0.05
  done
  check "TEMPCOMP_HTTP_BIND='$value': answers on 127.0.0.1, [::1], $v4, [$v6]" "$expected" "$(answers)"
  if [ "$value" = all ]; then
    # A socket per family: each client's own address reaches the programs.
    password=$(sed -n 's/.*password of admin is \([^ ]*\) .*/\1/p' "$d/setup.log")
    remote=""
    for a in "$v4" "[$v6]"; do
      remote="$remote $(curl -s -g --cacert "$cert" --digest -u "admin:$password" --max-time 5 \
        "https://$a:8443/cgi-bin/tempcomp_get" | sed -n 's/^REMOTE_ADDR=//p')"
    done
    check "TEMPCOMP_HTTP_BIND=all: REMOTE_ADDR is the client's IPv4 or IPv6 address as it is" " $v4 $v6" "$remote"
  fi
  kill "$lpid" 2>/dev/null; wait "$lpid" 2>/dev/null
done <<EOF
127.0.0.1|127.0.0.1|401/301 -/- -/- -/- 
0.0.0.0|0.0.0.0|401/301 -/- 401/301 -/- 
all|0.0.0.0|401/301 401/301 401/301 401/301 
::1|[::1]|-/- 401/301 -/- -/- 
[$v6]|[$v6]|-/- -/- -/- 401/301 
$v4|$v4|-/- -/- 401/301 -/- 
localhost|refused|
256.1.2.3|refused|
192.0.2.256|refused|
192.0.2.09|refused|
010.0.0.1|refused|
192.0.2|refused|
[::1|refused|
1::2::3|refused|
|refused|
EOF

echo "bind: $failures failed"
[ "$failures" -eq 0 ]
