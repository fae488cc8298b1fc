#!/bin/sh
# The certificate of tempcomp-web-setup over a device's life: made with the clock at 1970
# (faketime), it is valid then, today, past 2038 and past 2106; --renew renews one that is
# due (ending soon, other names, a start after 1970, a key that is not its own) and keeps
# the key unless --new-key, reports both fingerprints on its output and to syslog, and a
# lighttpd restarted as the init script does serves the new one; --device-names takes the
# host name and global addresses of a network namespace of its own. With dash and BusyBox sh.
# Run in a private network namespace (tests/isolate.sh): it adds an interface there.
# usage: cert_test.sh SETUP RUN_DIR

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "cert_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
setup=$1 run=$2
rm -rf "$run"; mkdir -p "$run"
run=$(cd "$run" && pwd)
case "$setup" in /*) ;; *) setup=$PWD/$setup ;; esac
command -v faketime >/dev/null || { echo "cert: faketime is missing (scripts/install-deps.sh test)"; exit 1; }
failures=0
check() {
  if [ "$2" = "$3" ]; then printf 'ok   %s\n' "$1"
  else printf 'FAIL %s\n    expected: %s\n    got:      %s\n' "$1" "$2" "$3"; failures=$((failures + 1)); fi
}
# A stand-in logger: what would go to syslog goes to a file of the test's.
mkdir -p "$run/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s/syslog"\n' "$run" >"$run/bin/logger"
chmod 755 "$run/bin/logger"
PATH=$run/bin:$PATH
paths() { echo "--cert $1/cert.pem --key $1/key.pem --users $1/users --log-dir $1/log --user $(id -un) --group $(id -gn)"; }
# valid_at CERT EPOCH...: "ok" or "no" for each time, verified as its own trust anchor.
valid_at() {
  c=$1; shift
  for t; do
    if openssl verify -attime "$t" -partial_chain -CAfile "$c" -purpose sslserver "$c" >/dev/null 2>&1
    then printf 'ok '; else printf 'no '; fi
  done
}
pin() { openssl pkey -in "$1" -pubout -outform DER | openssl dgst -sha256 -binary | openssl base64; }
fp() { openssl x509 -in "$1" -noout -fingerprint -sha256 | sed 's/^[^=]*=//'; }
serial() { openssl x509 -in "$1" -noout -serial; }
names() { openssl x509 -in "$1" -noout -ext subjectAltName | sed -n 2p | sed 's/^ *//'; }
now=$(date +%s)
# 1970-01-01 00:01, now, 2037-12-31 (32-bit time_t's last year), 2106-02-08 (past the
# unsigned 32-bit end), and the day after 9999-12-31.
times="60 $now 2145830400 4294967296 253402300800"

for sh in dash "busybox sh"; do
  t=$(echo "$sh" | cut -d' ' -f1)
  # --- the first start with the clock at 1970 (no RTC), then read with the right clock
  d=$run/$t-1970
  # shellcheck disable=SC2046
  faketime '1970-01-01 00:00:05' $sh "$setup" --generate $(paths "$d") >/dev/null 2>"$run/err"; rc=$?
  check "$t: first start at 1970: succeeds" 0 "$rc"
  check "$t: made at 1970: valid at 1970, now, 2037, 2106; not after 9999" "ok ok ok ok no " \
    "$(valid_at "$d/cert.pem" $times)"
  check "$t: its dates: the epoch to 9999-12-31 (RFC 5280's no expiration)" \
    "notBefore=Jan  1 00:00:00 1970 GMT notAfter=Dec 31 23:59:59 9999 GMT" \
    "$(openssl x509 -in "$d/cert.pem" -noout -startdate -enddate | paste -sd' ')"

  # --- renewal: what is due is renewed with the same key, what is current is kept
  d=$run/$t-renew
  # shellcheck disable=SC2046
  $sh "$setup" --generate --days 1 $(paths "$d") >/dev/null 2>&1
  check "$t: --days 1: from the epoch, ends a day from now" "notBefore=Jan  1 00:00:00 1970 GMT yes no" \
    "$(openssl x509 -in "$d/cert.pem" -noout -startdate) $(openssl x509 -in "$d/cert.pem" -noout -checkend 86000 \
      >/dev/null && echo yes || echo no) $(openssl x509 -in "$d/cert.pem" -noout -checkend 86800 >/dev/null && echo yes || echo no)"
  key_before=$(md5sum <"$d/key.pem") pin_before=$(pin "$d/key.pem") fp_before=$(fp "$d/cert.pem")
  serial_before=$(serial "$d/cert.pem") inode_before=$(stat -c %i "$d/cert.pem")
  : >"$run/syslog"
  # shellcheck disable=SC2046
  out=$($sh "$setup" --renew $(paths "$d") 2>&1); rc=$?
  check "$t: a certificate that ends tomorrow: renewed, to 9999, same key" \
    "0 ok ok ok ok |$key_before" "$rc $(valid_at "$d/cert.pem" $times | cut -c1-12)|$(md5sum <"$d/key.pem")"
  # A browser that has seen one certificate refuses another with the same issuer (the
  # name, on every device "localhost") and serial: each needs its own, also across devices.
  # The running server may read it at any moment: a new file renamed over the old one,
  # never the old one rewritten in place (a reader would find it cut short).
  check "$t: the renewed certificate is a new file renamed into place" new \
    "$( [ "$(stat -c %i "$d/cert.pem")" != "$inode_before" ] && echo new || echo 'rewritten in place')"
  check "$t: the renewed certificate and another device's first one: serials of their own" "new new" \
    "$( [ "$(serial "$d/cert.pem")" != "$serial_before" ] && echo new) $( [ "$(serial "$run/$t-1970/cert.pem")" != "$serial_before" ] && echo new)"
  check "$t: renewal says why, both fingerprints, and that the pin stays" \
    "it ends within 30 days|was $fp_before|now $(fp "$d/cert.pem")|stays sha256//$pin_before" \
    "$(printf '%s\n' "$out" | grep -o 'it ends within 30 days\|was [0-9A-F:]*\|now [0-9A-F:]*\|stays sha256//.*' | paste -sd'|')"
  check "$t: renewal logged with both fingerprints" "1" \
    "$(grep -c "^-t tempcomp-web-setup -p auth.notice renewed $d/cert.pem: SHA-256 fingerprint $fp_before -> $(fp "$d/cert.pem"); the key is kept" "$run/syslog")"
  before=$(md5sum <"$d/cert.pem")
  # shellcheck disable=SC2046
  out=$($sh "$setup" --renew $(paths "$d") 2>&1); rc=$?
  check "$t: a current certificate: kept as it is, nothing logged" \
    "0 $before 1" "$rc $(md5sum <"$d/cert.pem") $(wc -l <"$run/syslog")"
  # shellcheck disable=SC2046
  $sh "$setup" --renew --hosts "panel.example 10.9.8.7" $(paths "$d") >/dev/null 2>&1; rc=$?
  check "$t: other names wanted: renewed for them, same key" \
    "0 DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, DNS:panel.example, IP Address:10.9.8.7 $pin_before" \
    "$rc $(names "$d/cert.pem") $(pin "$d/key.pem")"
  key_inode=$(stat -c %i "$d/key.pem")
  # shellcheck disable=SC2046
  out=$($sh "$setup" --renew --new-key --hosts "panel.example 10.9.8.7" $(paths "$d") 2>&1); rc=$?
  new_pin=$(pin "$d/key.pem")
  check "$t: --new-key: a new key renamed into place, its certificate, and the pin change said" "0 new renamed pair said" \
    "$rc $( [ "$new_pin" != "$pin_before" ] && echo new)$( [ "$(stat -c %i "$d/key.pem")" != "$key_inode" ] &&
      echo ' renamed')$( [ "$(openssl x509 -in "$d/cert.pem" -noout -pubkey)" = \
      "$(openssl pkey -in "$d/key.pem" -pubout)" ] && echo ' pair')$(printf '%s\n' "$out" |
      grep -q "pin changed from sha256//$pin_before to sha256//$new_pin" && echo ' said')"
done

# --- what --renew finds: a table of certificates it must renew (same key) or refuse
d=$run/found
mkdir -p "$d"
# shellcheck disable=SC2046
sh "$setup" --generate $(paths "$d") >/dev/null 2>&1
pin0=$(pin "$d/key.pem")
# A certificate as an earlier release made it: ten years from the day it was made.
openssl req -x509 -new -key "$d/key.pem" -subj /CN=localhost -days 3650 -out "$run/old.pem" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" 2>/dev/null
# One of another key, and one issued by a CA (not self-signed), for the same key.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$run/other-key.pem" \
  -subj /CN=localhost -out "$run/other.pem" 2>/dev/null
openssl req -new -key "$d/key.pem" -subj /CN=localhost -out "$run/req.pem" 2>/dev/null
openssl x509 -req -in "$run/req.pem" -CA "$run/other.pem" -CAkey "$run/other-key.pem" -CAcreateserial \
  -days 30 -out "$run/issued.pem" 2>/dev/null
while IFS='|' read -r what file rc said; do
  cp "$run/$file" "$d/cert.pem"; chmod 644 "$d/cert.pem"
  # shellcheck disable=SC2046
  out=$(sh "$setup" --renew $(paths "$d") 2>&1); got=$?
  if [ "$rc" -eq 0 ]; then
    after="$(valid_at "$d/cert.pem" 60 "$now" 4294967296)$(pin "$d/key.pem")"
    check "--renew, $what: renewed with the same key" "0 $said|ok ok ok $pin0" \
      "$got $(printf '%s\n' "$out" | grep -o "$said" | head -n 1)|$after"
  else
    check "--renew, $what: refused, left as it was" "$rc $said|$(md5sum <"$run/$file")" \
      "$got $(printf '%s\n' "$out" | grep -o "$said" | head -n 1)|$(md5sum <"$d/cert.pem")"
  fi
done <<'EOF'
an earlier release's ten years from its day|old.pem|0|it starts after 1970
another key's|other.pem|0|it is not the certificate of the key
one a CA issued|issued.pem|1|is not self-signed
EOF
# Due means it ends within 30 days: one that ends in 29 is renewed, one in 31 kept.
for row in "29 renewed" "31 kept"; do
  days=${row% *}
  cp -a "$d" "$run/ends-$days"; rm "$run/ends-$days/cert.pem"
  # shellcheck disable=SC2046
  sh "$setup" --days "$days" $(paths "$run/ends-$days") >/dev/null 2>&1
  # shellcheck disable=SC2046
  out=$(sh "$setup" --renew $(paths "$run/ends-$days") 2>&1); rc=$?
  check "--renew, a certificate that ends in $days days: $row" "0 ${row#* }" \
    "$rc $(printf '%s\n' "$out" | sed -n 's/.*\(renewed\) .*(it ends within 30 days)$/\1/p; s/.* is current, \(kept\).*/\1/p')"
done
rm "$d/cert.pem"
# shellcheck disable=SC2046
out=$(sh "$setup" --renew $(paths "$d") 2>&1); rc=$?
check "--renew without a certificate: refused, nothing made" "1 no" \
  "$rc $( [ -e "$d/cert.pem" ] && echo made || echo no)"

# --- --device-names: the host name and the global addresses this namespace has
if ip link add tc0 type veth peer name tc1 2>/dev/null && ip link set tc0 up &&
   ip addr add 192.0.2.7/24 dev tc0 && ip addr add 2001:db8::7/64 dev tc0 nodad; then
  d=$run/device
  # shellcheck disable=SC2046
  unshare --uts sh -c 'hostname panel-7 && exec "$@"' sh sh "$setup" --generate --device-names \
    --hosts device.local $(paths "$d") >/dev/null 2>"$run/err"; rc=$?
  check "--device-names: the host name and global addresses (no link-local, no loopback twice)" \
    "0 DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, DNS:device.local, DNS:panel-7, IP Address:192.0.2.7, IP Address:2001:DB8:0:0:0:0:0:7" \
    "$rc $(names "$d/cert.pem")"
  # Built with TEMPCOMP_CERT_DEVICE_NAMES=ON (that line, as packaging.deb.settings shows):
  # the names by default, and --no-device-names leaves them out.
  sed 's/^device_names=".*"$/device_names="enable"/' "$setup" >"$run/setup-names"
  for opt in "" --no-device-names; do
    # shellcheck disable=SC2046
    unshare --uts sh -c 'hostname panel-7 && exec "$@"' sh sh "$run/setup-names" --generate $opt \
      --hosts device.local $(paths "$run/names$opt") >/dev/null 2>"$run/err"; rc=$?
    want="DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, DNS:device.local"
    [ -n "$opt" ] || want="$want, DNS:panel-7, IP Address:192.0.2.7, IP Address:2001:DB8:0:0:0:0:0:7"
    check "device names on by default${opt:+, $opt}: $([ -n "$opt" ] && echo without || echo with) them" \
      "0 $want" "$rc $(names "$run/names$opt/cert.pem")$(cat "$run/err")"
  done
  # With a small device's tools; a host name no certificate can hold is left out, not fatal
  # (set by BusyBox, whose hostname takes it, unlike net-tools').
  bb=$run/busybox
  mkdir -p "$bb"
  for c in awk sed sort tr cat head uname cut dirname basename stat mktemp mkdir ln mv rm rmdir sync od md5sum id grep; do
    ln -sf "$(command -v busybox)" "$bb/$c"
  done
  # shellcheck disable=SC2046
  PATH=$bb:$PATH unshare --uts busybox sh -c 'busybox hostname panel_7 && exec "$@"' sh \
    busybox sh "$setup" --generate --device-names --hosts device.local $(paths "$run/device-busybox") >/dev/null 2>"$run/err"; rc=$?
  check "--device-names, busybox tools, the host name panel_7: the addresses, not the name" \
    "0 DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, DNS:device.local, IP Address:192.0.2.7, IP Address:2001:DB8:0:0:0:0:0:7" \
    "$rc $(names "$run/device-busybox/cert.pem")$(cat "$run/err")"
  ip addr del 192.0.2.7/24 dev tc0
  # shellcheck disable=SC2046
  unshare --uts sh -c 'hostname panel-7 && exec "$@"' sh sh "$setup" --renew --device-names \
    --hosts device.local $(paths "$d") >/dev/null 2>"$run/err"; rc=$?
  check "--device-names: an address gone: --renew drops it" \
    "0 DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, DNS:device.local, DNS:panel-7, IP Address:2001:DB8:0:0:0:0:0:7" \
    "$rc $(names "$d/cert.pem")"
else
  check "a dummy interface in this namespace (run under tests/isolate.sh)" made "not made"
fi

# --- the server picks the renewed certificate up when restarted (the unit's or the init
# script's restart): an expiring certificate served, renewed, then the new one served.
d=$run/served
# shellcheck disable=SC2046
sh "$setup" --generate --days 1 $(paths "$d") >/dev/null 2>&1
mkdir -p "$d/www"; echo page >"$d/www/index.html"
cat >"$d/lighttpd.conf" <<CONF
server.modules = ( "mod_openssl" )
server.document-root = "$d/www"
server.bind = "127.0.0.1"
server.port = 8080
server.errorlog = "$d/error.log"
\$SERVER["socket"] == "127.0.0.1:8443" {
  ssl.engine = "enable"
  ssl.pemfile = "$d/cert.pem"
  ssl.privkey = "$d/key.pem"
}
CONF
# served: the SHA-256 fingerprint of the certificate the server sends, empty if none.
served() {
  echo | openssl s_client -connect 127.0.0.1:8443 -servername localhost 2>/dev/null |
    openssl x509 -noout -fingerprint -sha256 2>/dev/null | sed 's/^[^=]*=//'
}
# start: lighttpd in the background; up once it serves a certificate (bounded).
start() {
  lighttpd -D -f "$d/lighttpd.conf" 2>>"$d/stderr" &
  lpid=$!
  i=0
  until [ -n "$(served)" ]; do
    kill -0 "$lpid" 2>/dev/null && [ "$i" -lt 100 ] || { echo "lighttpd did not start:"; cat "$d/stderr" "$d/error.log"; return 1; }
    i=$((i + 1)); sleep 0.1
  done
}
stop_server() { kill "$lpid" 2>/dev/null; wait "$lpid" 2>/dev/null; lpid=""; }
trap 'stop_server' EXIT
old=$(fp "$d/cert.pem")
if start; then
  check "served: the certificate that ends tomorrow" "$old" "$(served)"
  # shellcheck disable=SC2046
  sh "$setup" --renew $(paths "$d") >/dev/null 2>&1
  new=$(fp "$d/cert.pem")
  stop_server
  start
  check "served after the restart: the renewed one, valid at 1970, now and past 2106" \
    "$new ok ok ok " "$(served) $(valid_at "$d/cert.pem" 60 "$now" 4294967296)"
  check "the renewed one is another certificate" yes "$( [ "$new" != "$old" ] && echo yes)"
  stop_server
else
  check "lighttpd starts" 0 1
fi

echo "cert: $failures failed"
[ "$failures" -eq 0 ]
