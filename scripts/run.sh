#!/bin/sh
# The demo: installs what is missing (the ARM part only with --arm), checks that its ports
# are free, builds, and serves the device's temperature-compensation page on this machine
# over HTTPS: lighttpd on 127.0.0.1 with the built
# programs and www/, and agent_sim as the agent daemon. lighttpd and the programs run as
# an unprivileged user (www-data when started as root, else the caller). Prints the
# address, the certificate's SHA-256 fingerprint, the user and a fresh password, then the
# agent's log; Ctrl-C stops everything and says where the values are kept.
#
# It all runs in a private IPC (and PID) namespace: the agent's segments and semaphores,
# and every process, go with it. The network stays this machine's, so a browser here can
# open the page, and agent_sim takes this machine's UDP port 4000 on 127.0.0.1. The
# certificate and key (made on the first start by tempcomp-web-setup) and the agent's
# values stay in build/demo/ from one run to the next.
#
# usage: scripts/run.sh [--arm] [--port N] [--http-port N]
#   --arm          serve the ARM build (build-arm/) through qemu-arm
#   --port N       HTTPS port (default 8443)
#   --http-port N  plain HTTP port, which redirects to https (default 8080)

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

if [ "${1:-}" = "--banner" ]; then
  # Runs inside the set-up (tests/web/web-stack.sh COMMAND): what to open, then the log.
  cat <<EOF

Temperature compensation demo ($2)
  Open:         $TEMPCOMP_URL   (the plain ${TEMPCOMP_HTTP_URL} redirects there)
  Certificate:  self-signed, $TEMPCOMP_TLS_CERT
  $(openssl x509 -in "$TEMPCOMP_TLS_CERT" -noout -fingerprint -sha256)
  User:         $TEMPCOMP_USER
  Password:     $TEMPCOMP_PASSWORD   (new on every start)
lighttpd and the programs run as $TEMPCOMP_SERVER_USER.
Ctrl-C stops lighttpd and agent_sim; their segments and semaphores go with them.

agent_sim log:
EOF
  exec tail -n +1 -f "$TEMPCOMP_RUN_DIR/agent.log"
fi

arm=0
port=8443
http_port=8080
while [ $# -gt 0 ]; do
  case "$1" in
    --arm) arm=1; shift ;;
    --port)
      [ $# -ge 2 ] || { echo "run.sh: --port needs a number" >&2; exit 2; }
      port=$2; shift 2 ;;
    --http-port)
      [ $# -ge 2 ] || { echo "run.sh: --http-port needs a number" >&2; exit 2; }
      http_port=$2; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1 (--arm, --port N, --http-port N)" >&2; exit 2 ;;
  esac
done
for p in "$port" "$http_port"; do
  case "$p" in
    ''|*[!0-9]*) echo "run.sh: a port needs a number, not '$p'" >&2; exit 2 ;;
  esac
done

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
# map uid 0 alone); anyone else runs them as themselves, mapped to root in the namespace.
as_user=""
[ "$(id -u)" -eq 0 ] || as_user=--map-root-user
# --kill-child: should this script be killed, the namespace's first process goes, and
# with it every process in the namespace. Ctrl-C reaches them all; this script waits for
# them to end and then says so.
trap ':' INT
# shellcheck disable=SC2086
unshare $as_user --ipc --pid --fork --kill-child \
  tests/web/web-stack.sh --bin "$bin" --runner "$runner" --port "$port" --http-port "$http_port" \
    --cert "$top/build/demo/cert.pem" --key "$top/build/demo/key.pem" \
    --agent "$top/build/bin/agent_sim" --agent-arg --config --agent-arg "$top/build/demo/agent_sim.conf" \
    --settings "$top/build/deploy/settings.json" \
    -- "$top/scripts/run.sh" --banner "$what" || true
kept=$(grep -s '^temp_comp=' build/demo/agent_sim.conf || true)
echo
echo "run.sh: stopped (lighttpd and agent_sim ended, their segments and semaphores removed)."
echo "run.sh: the values are kept in $top/build/demo/agent_sim.conf${kept:+ ($kept)}, the certificate in $top/build/demo/."
