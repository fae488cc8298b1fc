#!/bin/sh
# usage: scripts/run.sh [--arm] [--port N] [--http-port N]
# The demo: checks its options and ports, installs what is missing (the ARM part only with
# --arm), builds, and serves the device's temperature-compensation page on this machine
# over HTTPS: lighttpd on 127.0.0.1 with the built programs and www/, and agent_sim as the
# agent daemon. lighttpd and the programs run as an unprivileged user (www-data when
# started as root, else the caller). Prints the address, the certificate's SHA-256
# fingerprint, the user the server runs as, a fresh password and the log folder, then the
# agent's log. Ctrl-C (SIGINT) or SIGTERM stops everything it started; so does the death of
# lighttpd or agent_sim, which it reports. The logs of the run are then copied to
# build/demo/logs/.
#
# It all runs in a private IPC and PID namespace (with its own /proc): the agent's segments
# and semaphores, and every process, go with it. The network stays this machine's, so a browser here can
# open the page, and agent_sim takes this machine's UDP port 4000 on 127.0.0.1. The
# certificate and key (made on the first start by tempcomp-web-setup) and the agent's
# values stay in build/demo/ from one run to the next.
#
# Options:
#   --arm          serve the ARM build (build-arm/) through qemu-arm
#   --port N       HTTPS port, 1-65535 (default 8443)
#   --http-port N  plain HTTP port, which redirects to https (default 8080; not --port's)
#   -h, --help     this text
#
# Exit status: 0 stopped by SIGINT or SIGTERM; 1 a port in use, a build failed, or
# lighttpd or agent_sim died; 2 a bad option or port (refused before anything is built).

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

if [ "${1:-}" = "--banner" ]; then
  # Runs inside the set-up (tests/web/web-stack.sh COMMAND): what to open, then the agent's
  # log, until lighttpd or agent_sim dies or the set-up stops it. Either way the logs are
  # copied to build/demo/logs/ first (the run folder goes with the set-up).
  what=$2 server_user=$3
  logs=$top/build/demo/logs
  keep_logs() {
    rm -rf "$logs" && mkdir -p "$logs" &&
      cp -L "$TEMPCOMP_RUN_DIR"/*.log "$logs/" 2>/dev/null
    [ ! -d "$TEMPCOMP_RUN_DIR/log" ] || cp -R "$TEMPCOMP_RUN_DIR/log/." "$logs/" 2>/dev/null
    :
  }
  tail_pid=""
  trap 'kill $tail_pid 2>/dev/null; keep_logs; exit 0' INT TERM
  # alive PID: the process exists and is not a zombie waiting for its parent.
  alive() { [ -n "$1" ] && [ "$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null)" != Z ] &&
    [ -e "/proc/$1" ]; }
  # This PID namespace holds the set-up's processes alone: its lighttpd is the one.
  lpid=""
  for d in /proc/[0-9]*; do
    [ "$(cat "$d/comm" 2>/dev/null)" = lighttpd ] && { lpid=${d#/proc/}; break; }
  done
  cat <<EOF

Temperature compensation demo ($what)
  Open:         $TEMPCOMP_URL   (the plain ${TEMPCOMP_HTTP_URL} redirects there)
  Certificate:  self-signed, $TEMPCOMP_TLS_CERT
  $(openssl x509 -in "$TEMPCOMP_TLS_CERT" -noout -fingerprint -sha256)
  User:         $TEMPCOMP_USER
  Password:     $TEMPCOMP_PASSWORD   (new on every start)
  Logs:         $TEMPCOMP_RUN_DIR/ (agent.log, error.log, cgi-stderr.log, lighttpd-stderr.log;
                copied to $logs/ when the demo stops)
lighttpd and the programs run as $server_user.
Ctrl-C stops lighttpd and agent_sim; their segments and semaphores go with them.

agent_sim log:
EOF
  tail -n +1 -f "$TEMPCOMP_RUN_DIR/agent.log" &
  tail_pid=$!
  # A watch, not a test: twice a second is soon enough to say that the demo is over.
  while alive "$TEMPCOMP_AGENT_PID" && alive "$lpid"; do sleep 0.5; done
  kill "$tail_pid" 2>/dev/null
  if alive "$TEMPCOMP_AGENT_PID"; then
    echo "run.sh: lighttpd stopped unexpectedly; its messages:" >&2
    tail -n 5 "$TEMPCOMP_RUN_DIR/lighttpd-stderr.log" "$TEMPCOMP_RUN_DIR/error.log" >&2 2>/dev/null
  else
    echo "run.sh: agent_sim stopped unexpectedly; the end of its log:" >&2
    tail -n 5 "$TEMPCOMP_RUN_DIR/agent.log" >&2
  fi
  keep_logs
  exit 1
fi

arm=0
port=8443
http_port=8080
while [ $# -gt 0 ]; do
  case "$1" in
    --arm) arm=1; shift ;;
    --port|--http-port)
      [ $# -ge 2 ] || { echo "run.sh: $1 needs a port number" >&2; exit 2; }
      if [ "$1" = --port ]; then port=$2; else http_port=$2; fi
      shift 2 ;;
    -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1 (--arm, --port N, --http-port N; --help)" >&2; exit 2 ;;
  esac
done
# Ports: a decimal number from 1 to 65535 without leading zeros (lighttpd would read 018443
# its own way), and two different ones.
for p in "$port" "$http_port"; do
  case "$p" in
    ''|*[!0-9]*|0*) echo "run.sh: '$p' is not a port number (1-65535)" >&2; exit 2 ;;
  esac
  if [ "${#p}" -gt 5 ] || [ "$p" -gt 65535 ]; then echo "run.sh: '$p' is not a port number (1-65535)" >&2; exit 2; fi
done
if [ "$port" -eq "$http_port" ]; then
  echo "run.sh: --port and --http-port must differ (both $port)" >&2
  exit 2
fi

if [ "$arm" -eq 1 ]; then scripts/install-deps.sh run-arm; else scripts/install-deps.sh run; fi
# Both ports are this machine's: say plainly when another program holds one.
if ss -Hlun 'sport = :4000' | grep -q .; then
  echo "run.sh: UDP port 4000 is already in use on this machine:" >&2
  ss -Hlunp 'sport = :4000' >&2 || true
  echo "run.sh: agent_sim needs it (the programs send their save requests there); stop that program first." >&2
  exit 1
fi
for p in "$port" "$http_port"; do
  if ss -Hltn "sport = :$p" | grep -q .; then
    echo "run.sh: TCP port $p is already in use on this machine; choose others with --port N --http-port N." >&2
    exit 1
  fi
done

jobs=$(nproc 2>/dev/null || echo 2)
echo "run.sh: building (build/)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs" --target tempcomp_get tempcomp_set agent_sim >/dev/null
bin=$top/build/bin
runner=""
what="native programs"
if [ "$arm" -eq 1 ]; then
  echo "run.sh: building for ARM (build-arm/)"
  cmake -S . -B build-arm -G Ninja -DCMAKE_BUILD_TYPE=Release --no-warn-unused-cli \
    -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake >/dev/null
  cmake --build build-arm -j "$jobs" --target tempcomp_get tempcomp_set >/dev/null
  bin=$top/build-arm/bin
  runner=/usr/bin/qemu-arm
  what="ARM programs under qemu-arm"
fi

# The agent's configuration file, the certificate and its key outlive the demo, as the
# device's would: a browser that accepted the certificate once keeps trusting it.
mkdir -p build/demo
# The real root runs lighttpd and the programs as www-data (no user namespace, which would
# map uid 0 alone); anyone else runs them as themselves, mapped to root in the namespace,
# so the banner names them from here.
as_user="" server_user=$(id -un)
if [ "$(id -u)" -ne 0 ]; then as_user=--map-root-user
elif [ "$(awk '{print $1, $2, $3}' /proc/self/uid_map)" = "0 0 4294967295" ]; then server_user=www-data; fi
# --kill-child: should this script be killed, the namespace's first process goes, and
# with it every process in the namespace. unshare passes no signal on: SIGINT and SIGTERM
# to this script are handed to that first process (the set-up), which stops lighttpd and
# agent_sim and removes their run folder; this script waits for it and then says so. The
# set-up has a session of its own (setsid), so a Ctrl-C in the terminal reaches this script
# alone, and lighttpd and agent_sim stop in order rather than all at once.
# shellcheck disable=SC2086
unshare $as_user --ipc --pid --fork --kill-child --mount-proc setsid \
  tests/web/web-stack.sh --bin "$bin" --runner "$runner" --port "$port" --http-port "$http_port" \
    --cert "$top/build/demo/cert.pem" --key "$top/build/demo/key.pem" \
    --agent "$top/build/bin/agent_sim" --agent-arg --config --agent-arg "$top/build/demo/agent_sim.conf" \
    --settings "$top/build/deploy/settings.json" \
    -- "$top/scripts/run.sh" --banner "$what" "$server_user" &
upid=$!
stopping=0 sent=0
stop() {
  stopping=1
  # The set-up: unshare's child (in the first instants it may not be there yet).
  for child in $(cat "/proc/$upid/task/$upid/children" 2>/dev/null); do kill -TERM "$child" 2>/dev/null && sent=1; done
}
trap stop INT TERM
# wait returns early for each trapped signal; the set-up is gone when unshare is.
while kill -0 "$upid" 2>/dev/null; do
  wait "$upid" || :
  if [ "$stopping" -eq 1 ] && [ "$sent" -eq 0 ]; then sleep 0.1; stop; fi
done
set +e
wait "$upid" 2>/dev/null
kept=$(grep -s '^temp_comp=' build/demo/agent_sim.conf)
echo
echo "run.sh: stopped (lighttpd and agent_sim ended, their segments and semaphores removed)."
echo "run.sh: the values are kept in $top/build/demo/agent_sim.conf${kept:+ ($kept)}, the certificate in $top/build/demo/."
echo "run.sh: the logs of this run are in $top/build/demo/logs/."
if [ "$stopping" -eq 1 ]; then exit 0; fi
# Not asked to stop: lighttpd or agent_sim died (reported above), or the set-up failed.
exit 1
