#!/bin/sh
# The native tempcomp_get over plain HTTP and over HTTPS, each connection kept alive or a
# new one per request ("Connection: close": wrk connects again and makes a full TLS
# handshake, it resumes no session), through two servers at once: the bench's lighttpd
# (bench/lighttpd.conf: CGI only, HTTP on 8080, TLS on 8443) and the device's own
# configuration as tests/web/web-stack.sh serves it (login, guards, reply headers; HTTPS on
# 9443). The six ways run in alternating slices, so a change of load on the machine falls
# on all alike. Run as web-stack.sh's COMMAND (its agent_sim made the segments that both
# servers' tempcomp_get read).
# usage: https_rows.sh OUT SITE SLICE SLICES   (writes OUT/wrk.https.WAY and OUT/https.tls)
# The login: one digest answer, taken from curl and sent again with every request (the
# server accepts a nonce for a while): the bench measures the server, not the login.

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# Run by anyone but bench/run.sh (which sets BENCH_ROWS_CALLER), it refuses before doing
# anything.
[ "${BENCH_ROWS_CALLER:-}" = bench/run.sh ] ||
  { echo "https_rows.sh: a fragment of the bench, run by bench/run.sh; not a command" >&2; exit 2; }
set -eu
out=$1 site=$2 slice=$3 slices=$4
bench_dir=$(cd "$(dirname "$0")/.." && pwd)
. "$bench_dir/lib/wrk.sh"

BENCH_SITE=$site BENCH_PORT=8080 BENCH_CGI_RUNNER="" /usr/sbin/lighttpd -D -f "$bench_dir/lighttpd.conf" &
bench_pid=$!
trap 'kill "$bench_pid" 2>/dev/null || :' EXIT
i=0
until curl -s -o /dev/null http://127.0.0.1:8080/ && curl -s -o /dev/null --cacert "$site/tls/cert.pem" https://127.0.0.1:8443/; do
  i=$((i + 1)); [ "$i" -lt 100 ] || { echo "https_rows: the bench's lighttpd did not start" >&2; cat "$site/error.log" >&2; exit 1; }
  sleep 0.05
done

device=${TEMPCOMP_URL%/}/cgi-bin/tempcomp_get
auth=$(curl --http1.1 -sv --cacert "$TEMPCOMP_TLS_CERT" --digest -u "$TEMPCOMP_USER:$TEMPCOMP_PASSWORD" \
  -o /dev/null "$device" 2>&1 | sed -n 's/^> Authorization: //p' | tr -d '\r' | tail -n 1)
[ -n "$auth" ] || { echo "https_rows: no login answer from curl" >&2; exit 1; }

ways="plain-keep-alive plain-close tls-keep-alive tls-close device-keep-alive device-close"
for w in $ways; do : >"$out/wrk.https.$w"; done
i=0
while [ "$i" -lt "$slices" ]; do
  i=$((i + 1))
  for w in $ways; do
    case "$w" in
      plain-*) set -- http://127.0.0.1:8080/cgi-bin/tempcomp_get ;;
      tls-*) set -- https://127.0.0.1:8443/cgi-bin/tempcomp_get ;;
      device-*) set -- "$device" -H "Authorization: $auth" ;;
    esac
    target=$1; shift
    case "$w" in *-close) set -- "$@" -H "Connection: close" ;; esac
    wrk_run "$out/wrk.https.$w.$i.log" "$target" 10 "$@" >>"$out/wrk.https.$w"
  done
done
tls_params() { curl --http1.1 -sv --cacert "$1" -o /dev/null "$2" 2>&1 | sed -n 's/^\* SSL connection using \(.*\)$/\1/p' | head -n 1; }
{
  echo "bench $(tls_params "$site/tls/cert.pem" https://127.0.0.1:8443/)"
  echo "device $(tls_params "$TEMPCOMP_TLS_CERT" "$device")"
} >"$out/https.tls"
