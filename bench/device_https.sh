#!/bin/sh
# tempcomp_get through the device's own configuration over HTTPS (TLS, login, guards, reply
# headers), as scripts/web-stack.sh serves it: every connection kept alive, and a new
# connection per request, in alternating slices. Run as web-stack.sh's COMMAND.
# usage: device_https.sh OUT SLICE SLICES   (writes OUT/wrk.device.{keep-alive,close})
# The login: one digest answer, taken from curl and sent again with every request (the
# server accepts a nonce for a while); the bench measures the server, not the login.
set -eu
out=$1 slice=$2 slices=$3
bench_dir=$(cd "$(dirname "$0")" && pwd)
. "$bench_dir/wrk.sh"
url=${TEMPCOMP_URL%/}/cgi-bin/tempcomp_get
auth=$(curl --http1.1 -sv --cacert "$TEMPCOMP_TLS_CERT" --digest -u "$TEMPCOMP_USER:$TEMPCOMP_PASSWORD" \
  -o /dev/null "$url" 2>&1 | sed -n 's/^> Authorization: //p' | tr -d '\r' | tail -n 1)
[ -n "$auth" ] || { echo "device_https: no login answer from curl" >&2; exit 1; }
for w in keep-alive close; do : >"$out/wrk.device.$w"; done
i=0
while [ "$i" -lt "$slices" ]; do
  i=$((i + 1))
  wrk_run "$out/wrk.device.keep-alive.$i.log" "$url" 10 -H "Authorization: $auth" >>"$out/wrk.device.keep-alive"
  wrk_run "$out/wrk.device.close.$i.log" "$url" 10 -H "Authorization: $auth" -H "Connection: close" \
    >>"$out/wrk.device.close"
done
curl --http1.1 -sv --cacert "$TEMPCOMP_TLS_CERT" -o /dev/null "$url" 2>&1 |
  sed -n 's/^\* SSL connection using \(.*\)$/\1/p' | head -n 1 >"$out/wrk.device.tls"
