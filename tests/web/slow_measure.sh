#!/bin/sh
# By hand, not part of the test command: how many slow clients lighttpd outlasts, with the
# firewall rule loaded. Starts the web stack (tests/web/web-stack.sh) in namespaces of its
# own, restarts its lighttpd on IPv6 too ("[::]" beside 127.0.0.1), lets
# tests/web/slow_goal.py's clients take their connections, then times the
# signed-in user's requests on both ports (from 127.0.0.4 and fd00:db8:2::1) and reads
# lighttpd's resident memory.
#
# usage: tests/web/slow_measure.sh [options] steps N
#   N IPv4 addresses, each one plain connection, then 12 TLS ones (docs/reliability.md's
#   threshold row)
# usage: tests/web/slow_measure.sh [options] goal|goal-tls N4 N64 header|hello
#   N4 IPv4 addresses and N64 IPv6 /64s at the rule's allowance, half on each port (goal-tls:
#   all on the TLS port); on the TLS port a completed handshake and a slow header, or a
#   ClientHello that never ends
# Options:
#   --build DIR          the build tree (default: build): its bin/ and agent_sim
#   --lighttpd PATH      the lighttpd to run (default: /usr/sbin/lighttpd); a wrapper that
#                        runs another release's binary works too
#   --debian-13 DIR      Debian 13's lighttpd: a minbase with lighttpd and lighttpd-mod-openssl
#                        that debootstrap makes in DIR (root; kept there for the next run;
#                        from the device tests' mirror, tests/device/debian-mirror.sh), run
#                        here through its own loader and libraries
#   --max-connections N  server.max-connections instead of the configuration's
#   --max-fds N          server.max-fds instead of the configuration's
#   --requests N         the user's rounds (one request per port and family each; default 5)
#   --timeout S          each request's limit (default 5)
# Prints the held connections, lighttpd's resident memory before and during, and the
# user's requests served and the slowest.

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
usage() { sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; }

if [ "${1:-}" = "--inside" ]; then
  shift
  # Here: inside web-stack.sh, inside the namespaces. $1.. as after the options.
  s=$TEMPCOMP_RUN_DIR/measure; mkdir -p "$s"
  cert=$TEMPCOMP_TLS_CERT auth="$TEMPCOMP_USER:$TEMPCOMP_PASSWORD"
  http_port=8080 https_port=8443
  sed -e "s/@TEMPCOMP_HTTPS_PORT@/$https_port/g" -e "s/@TEMPCOMP_HTTP_PORT@/$http_port/g" \
    "$top/deploy/tempcomp.nft.in" >"$s/rules.nft"
  nft -f "$s/rules.nft" || exit 1
  # The server's IPv6 address, the user's, and 256 /64s for the clients, all on the loopback.
  ip -6 addr add fd00:db8:ffff::1/128 dev lo nodad && ip -6 addr add fd00:db8:2::1/128 dev lo nodad &&
    ip -6 route add local fd00:db8:1000::/56 dev lo || exit 1
  # The stack's lighttpd listens on IPv4 only: this one, on both families, replaces it.
  old=$(ss -Htlnp "sport = :$https_port" | grep -o 'pid=[0-9]*' | head -n 1 | cut -d= -f2)
  [ -n "$old" ] && kill "$old"
  i=0
  while [ -n "$old" ] && [ -e "/proc/$old" ] && [ "$i" -lt 250 ]; do i=$((i + 1)); sleep 0.02; done
  sed -e 's/^#\$SERVER\["socket"\] == "\[::\]/$SERVER["socket"] == "[::]/' \
      -e "${MEASURE_MAX_CONNECTIONS:+s/^server.max-connections .*/server.max-connections = $MEASURE_MAX_CONNECTIONS/}" \
      -e "${MEASURE_MAX_FDS:+s/^server.max-fds .*/server.max-fds = $MEASURE_MAX_FDS/}" \
      "$TEMPCOMP_RUN_DIR/lighttpd.conf" >"$s/lighttpd.conf"
  "$MEASURE_LIGHTTPD" -D -f "$s/lighttpd.conf" 2>"$s/lighttpd.err" &
  lp=$! sp=""
  # Stopped early (web-stack.sh's TERM, a closed pipe): nothing of this run is left.
  trap 'kill $sp $lp 2>/dev/null' EXIT
  trap 'exit 143' TERM
  trap 'exit 130' INT
  trap 'exit 141' PIPE
  i=0
  until [ "$(ss -Hltn "( sport = :$https_port or sport = :$http_port )" | wc -l)" -ge 4 ]; do
    if ! kill -0 "$lp" 2>/dev/null || [ "$i" -ge 250 ]; then
      echo "slow_measure: lighttpd did not start on both families" >&2; cat "$s/lighttpd.err" >&2; exit 1
    fi
    i=$((i + 1)); sleep 0.02
  done
  echo "lighttpd: $("$MEASURE_LIGHTTPD" -v | head -n 1)"
  rss() { awk '/^VmRSS/ {print $2}' "/proc/$lp/status"; }
  held() { ss -Htn state established "( sport = :$https_port or sport = :$http_port )" | wc -l; }
  user() {
    slowest=0 served=0 tried=0
    for n in $(seq 1 "$1"); do
      for url in "https://127.0.0.1:$https_port/cgi-bin/tempcomp_get" "http://127.0.0.1:$http_port/" \
                 "https://localhost:$https_port/cgi-bin/tempcomp_get" "http://localhost:$http_port/"; do
        port=${url##*:}; port=${port%%/*}
        case $url in
          *localhost*) set -- --interface fd00:db8:2::1 --connect-to "localhost:$port:[fd00:db8:ffff::1]:$port" ;;
          *) set -- --interface 127.0.0.4 ;;
        esac
        tried=$((tried + 1))
        out=$(curl -s -o /dev/null --cacert "$cert" --digest -u "$auth" "$@" --max-time "$MEASURE_TIMEOUT" \
          -w '%{http_code} %{time_total}' "$url")
        case "$url:$out" in https*:"200 "*|http:*:"301 "*) served=$((served + 1)) ;; *) echo "  $url: $out" >&2 ;; esac
        ms=$(printf '%s' "${out#* }" | awk '{printf "%d", $1 * 1000}')
        [ "$ms" -gt "$slowest" ] && slowest=$ms
      done
    done
    echo "the user: $served of $tried served, the slowest $slowest ms"
  }
  user 1 >/dev/null
  echo "before: lighttpd $(rss) KiB resident"
  rm -f "$s/hold"; mkfifo "$s/hold"
  case $1 in
    steps) set -- steps 127.0.0.1 fd00:db8:ffff::1 "$http_port" "$https_port" 127.1.0.1 "$2" fd00:db8:1000:: 0 header ;;
    goal|goal-tls) set -- "$1" 127.0.0.1 fd00:db8:ffff::1 "$http_port" "$https_port" 127.1.0.1 "$2" fd00:db8:1000:: "$3" "$4" ;;
  esac
  python3 "$here/slow_goal.py" "$@" 600 <"$s/hold" >"$s/slow.out" 2>&1 &
  sp=$!
  exec 3>"$s/hold"
  i=0
  # The clients may take minutes to open thousands of connections; bounded at 10 minutes.
  until grep -q '^connected' "$s/slow.out" || ! kill -0 "$sp" 2>/dev/null || [ "$i" -ge 30000 ]; do
    i=$((i + 1)); sleep 0.02
  done
  echo "the slow clients: $(head -n 1 "$s/slow.out")"
  echo "during: $(held) connections held, lighttpd $(rss) KiB resident"
  user "$MEASURE_REQUESTS"
  echo "after: $(held) connections held, lighttpd $(rss) KiB resident"
  exec 3>&-
  wait "$sp"
  echo "the slow clients at the end: $(tail -n 1 "$s/slow.out")"
  kill "$lp"; wait "$lp"
  lp="" sp=""
  exit 0
fi

build=$top/build
debian13=""
MEASURE_LIGHTTPD=/usr/sbin/lighttpd MEASURE_REQUESTS=5 MEASURE_TIMEOUT=5
MEASURE_MAX_CONNECTIONS="" MEASURE_MAX_FDS=""
while [ $# -gt 0 ]; do
  case $1 in
    -h|--help) usage; exit 0 ;;
    --build) build=$2; shift 2 ;;
    --lighttpd) MEASURE_LIGHTTPD=$2; shift 2 ;;
    --debian-13) debian13=$2; shift 2 ;;
    --max-connections) MEASURE_MAX_CONNECTIONS=$2; shift 2 ;;
    --max-fds) MEASURE_MAX_FDS=$2; shift 2 ;;
    --requests) MEASURE_REQUESTS=$2; shift 2 ;;
    --timeout) MEASURE_TIMEOUT=$2; shift 2 ;;
    -*) echo "slow_measure: unknown option '$1' (--help)" >&2; exit 2 ;;
    *) break ;;
  esac
done
case "${1:-}:$#" in
  steps:2|goal:4|goal-tls:4) ;;
  *) usage >&2; exit 2 ;;
esac
if [ -n "$debian13" ]; then
  mkdir -p "$debian13" && d=$(cd "$debian13" && pwd) || exit 1
  # The stamp last: a half-made tree is never taken for a finished one.
  if [ ! -f "$d/rootfs.stamp" ]; then
    rm -rf "$d/rootfs" "$d/rootfs.new"
    mirror=$(sh "$top/tests/device/debian-mirror.sh") || exit 1
    echo "slow_measure: debootstrap trixie from $mirror into $d/rootfs"
    debootstrap --arch="$(dpkg --print-architecture)" --variant=minbase \
      --include=lighttpd,lighttpd-mod-openssl trixie "$d/rootfs.new" \
      "$mirror" >"$d/debootstrap.log" 2>&1 ||
      { tail -n 20 "$d/debootstrap.log" >&2; echo "slow_measure: debootstrap failed" >&2; exit 1; }
    mv "$d/rootfs.new" "$d/rootfs" && : >"$d/rootfs.stamp" || exit 1
  fi
  loader=$(ls "$d/rootfs"/usr/lib*/ld-linux*.so.* "$d/rootfs"/lib*/ld-linux*.so.* 2>/dev/null | head -n 1)
  libs=$(dirname "$(ls "$d/rootfs"/usr/lib/*/libc.so.6 | head -n 1)")
  [ -x "$loader" ] && [ -d "$libs" ] || { echo "slow_measure: no loader in $d/rootfs" >&2; exit 1; }
  # Its own loader and libraries, and its modules: nothing of this machine's but the kernel.
  printf '#!/bin/sh\nexec "%s" --library-path "%s" "%s" -m "%s" "$@"\n' \
    "$loader" "$libs" "$d/rootfs/usr/sbin/lighttpd" "$d/rootfs/usr/lib/lighttpd" >"$d/lighttpd"
  chmod 755 "$d/lighttpd"
  MEASURE_LIGHTTPD=$d/lighttpd
fi
export MEASURE_LIGHTTPD MEASURE_REQUESTS MEASURE_TIMEOUT MEASURE_MAX_CONNECTIONS MEASURE_MAX_FDS
dir=$(mktemp -d /tmp/tempcomp-slow.XXXXXX)
# The server user reads the stack's files below it.
chmod 755 "$dir"
TEMPCOMP_LIGHTTPD=$MEASURE_LIGHTTPD "$here/isolate.sh" "$here/web-stack.sh" --bin "$build/bin" \
  --agent "$build/bin/agent_sim" --dir "$dir/stack" -- "$0" --inside "$@"
rc=$?
# lighttpd's piped loggers may still write their last lines for a moment.
i=0
until rm -rf "$dir" 2>/dev/null || [ "$i" -ge 50 ]; do i=$((i + 1)); sleep 0.1; done
exit "$rc"
