#!/bin/sh
# tempcomp-web-ready, as the init script and the unit's ExecStartPost run it: each case
# starts a process named lighttpd and checks the status and message. Listening on an IPv4
# or only an IPv6 port as the caller: 0. Ended before it listened, as a zombie its parent
# has not reaped yet (the init script's server that could not bind) or gone: 1, with that
# said. Running as another user (as lighttpd after dropping root; real root only): 0;
# another program of another user (a stale pid): 1 once it ends. Not a pid: 2. Run in a private network namespace (tests/web/isolate.sh).
# usage: ready_test.sh READY_PROGRAM RUN_DIR

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "ready_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
ready=$1 run=$2
rm -rf "$run" && mkdir -p "$run" || exit 1
run=$(cd "$run" && pwd)
failures=0
check() {
  if [ "$2" = "$3" ]; then printf 'ok   %s\n' "$1"
  else printf 'FAIL %s\n    expected: %s\n    got:      %s\n' "$1" "$2" "$3"; failures=$((failures + 1)); fi
}
# The process name is the name it was started by: links named lighttpd.
mkdir -p "$run/py"
ln -sf "$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')" "$run/py/lighttpd"
# listener FAMILY HOST: a lighttpd that listens on HOST (any free port) until killed.
listener() {
  "$run/py/lighttpd" -c 'import socket, sys, time
s = socket.socket(getattr(socket, sys.argv[1])); s.bind((sys.argv[2], 0)); s.listen()
time.sleep(600)' "$1" "$2" &
}
# result: the status and the message's gist of the last run.
result() { printf '%s %s' "$1" "$(sed -n 's/.*\(ended before\|opened no port\|not a pid\|usage\).*/\1/p' "$run/err")"; }

for row in "AF_INET 127.0.0.1" "AF_INET6 ::1"; do
  listener $row
  p=$!
  "$ready" "$p" 2>"$run/err"; rc=$?
  check "listening on ${row#* } as the caller: ready" "0 " "$(result $rc)"
  kill "$p"; wait "$p" 2>/dev/null
done
# Exits at once; its parent (the service manager, say) has not reaped it yet.
python3 -c 'import subprocess, sys, time
p = subprocess.Popen([sys.argv[1], "-c", "exit(1)"])
print(p.pid, flush=True)
time.sleep(600)' "$run/py/lighttpd" >"$run/zombie" &
parent=$!
i=0
until [ -s "$run/zombie" ] || [ "$i" -ge 500 ]; do i=$((i + 1)); sleep 0.02; done
"$ready" "$(cat "$run/zombie")" 2>"$run/err"; rc=$?
kill "$parent"; wait "$parent" 2>/dev/null
check "ended before listening, a zombie not yet reaped: 1, said so" "1 ended before" "$(result $rc)"
"$run/py/lighttpd" -c "exit(1)" & p=$!
wait "$p"
"$ready" "$p" 2>"$run/err"; rc=$?
check "ended and reaped: 1, said so" "1 ended before" "$(result $rc)"
if [ "$(awk '{print $1, $2, $3}' /proc/self/uid_map)" = "0 0 4294967295" ] && [ "$(id -u)" -eq 0 ]; then
  # Another user's lighttpd has dropped root after binding: its sockets are not looked for.
  setpriv --reuid 65534 --regid 65534 --clear-groups "$run/py/lighttpd" -c 'import time; time.sleep(600)' &
  p=$!
  i=0
  until [ "$(sed -n 's/^Uid:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$p/status" 2>/dev/null)" = 65534 ] &&
        [ "$(cat "/proc/$p/comm" 2>/dev/null)" = lighttpd ] || [ "$i" -ge 200 ]; do i=$((i + 1)); sleep 0.02; done
  "$ready" "$p" 2>"$run/err"; rc=$?
  check "running as another user (dropped root): ready" "0 " "$(result $rc)"
  kill "$p"; wait "$p" 2>/dev/null
  # A stale pid naming another program of another user (a pid file left behind, its pid
  # taken again): not ready while it runs, 1 once it ends. A sleep first on ready's PATH
  # marks that it has looked once and waits.
  setpriv --reuid 65534 --regid 65534 --clear-groups sleep 600 &
  p=$!
  i=0
  until [ "$(sed -n 's/^Uid:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$p/status" 2>/dev/null)" = 65534 ] &&
        [ "$(cat "/proc/$p/comm" 2>/dev/null)" = sleep ] || [ "$i" -ge 200 ]; do i=$((i + 1)); sleep 0.02; done
  mkdir -p "$run/marks"
  printf '#!/bin/sh\n: >"%s/looked"\nexec %s "$@"\n' "$run" "$(command -v sleep)" >"$run/marks/sleep"
  chmod 755 "$run/marks/sleep"
  PATH=$run/marks:$PATH "$ready" "$p" 2>"$run/err" &
  r=$!
  i=0
  until [ -e "$run/looked" ] || ! kill -0 "$r" 2>/dev/null || [ "$i" -ge 500 ]; do i=$((i + 1)); sleep 0.02; done
  kill "$p"; wait "$p" 2>/dev/null
  wait "$r"; rc=$?
  check "another program's pid, another user's (a stale pid file): not ready, 1 once it ends" "1 ended before" "$(result $rc)"
else
  echo "skip running as another user: needs the real root"
fi
for arg in "" 12x; do
  "$ready" $arg 2>"$run/err"; rc=$?
  check "argument '$arg': 2" 2 "$rc"
done
echo "ready: $failures failed"
[ "$failures" -eq 0 ]
