#!/bin/sh
# usage: demo_test.sh CASE BIN_DIR WORK_DIR [ARM_BIN_DIR]
#   CASE: int term agent lighttpd ports arm
# The demo (scripts/run.sh) as a newcomer stops it: SIGINT or SIGTERM to its own process
# (int, term), or the death of agent_sim or lighttpd (agent, lighttpd), each followed by
# its closing line, no process of it left and no port held; the banner names the user
# lighttpd runs as and the log folder, whose logs are kept after the stop. ports: a bad
# or clashing port is refused with status 2 before anything is installed or built. arm:
# --arm serves ARM_BIN_DIR's programs as build-arm/ (build/ has agent_sim alone), after
# asking for run-arm's packages and configuring build-arm/.
# It runs from a copy of the checkout whose install-deps and cmake are recorders and
# whose build/bin holds BIN_DIR's programs, inside the web tests' namespace launcher (its
# own network: the ports and UDP 4000 are the test's).

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "demo_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
case=$1 bin=$2 w=$3 arm_bin=${4:-}
rm -rf "$w" && mkdir -p "$w/src/build/bin" "$w/stubs" || exit 1
w=$(cd "$w" && pwd)
src=$w/src
(cd "$top" && { git ls-files -co --exclude-standard 2>/dev/null || find . -path ./build\* -prune -o -type f -print; }) |
  grep -v '^\(\./\)\{0,1\}build' | (cd "$top" && cpio -pdm --quiet "$src" 2>/dev/null)
if [ "$case" = arm ]; then
  mkdir -p "$src/build-arm/bin" && cp "$arm_bin/tempcomp_get" "$arm_bin/tempcomp_set" "$src/build-arm/bin/" || exit 1
  cp "$bin/agent_sim" "$src/build/bin/"
else
  cp "$bin/tempcomp_get" "$bin/tempcomp_set" "$bin/agent_sim" "$src/build/bin/"
fi
# What the demo serves from the build beside the programs (the page settings), where built.
[ ! -d "$bin/../deploy" ] || cp -R "$bin/../deploy" "$src/build/"
printf '#!/bin/sh\necho "install-deps $*" >>"%s/called"\n' "$w" >"$src/scripts/install-deps.sh"
printf '#!/bin/sh\necho "cmake $*" >>"%s/called"\n' "$w" >"$w/stubs/cmake"
chmod 755 "$src/scripts/install-deps.sh" "$w/stubs/cmake"
failures=0
pass() { printf 'ok   %s\n' "$1"; }
fail() { printf 'FAIL %s\n' "$1"; failures=$((failures + 1)); }
check() { if [ "$2" = "$3" ]; then pass "$1"; else fail "$1"; printf '    expected: %s\n    got:      %s\n' "$2" "$3"; fi; }
finish() { echo "demo: $failures failed"; [ "$failures" -eq 0 ]; exit; }

# demo ARG...: scripts/run.sh in the background, its SIGINT and SIGTERM as they are for a
# command started from a terminal (a background job of a script has SIGINT ignored).
demo() {
  rm -f "$w/called"
  (cd "$src" && PATH=$w/stubs:$PATH exec env --default-signal=INT,TERM sh scripts/run.sh "$@" >"$w/out" 2>&1 </dev/null) &
  dpid=$!
}
# descendants PID: every process below PID.
descendants() {
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do echo "$c"; descendants "$c"; done
}
# named NAME: the descendant of the demo with that command name.
named() { for p in $(descendants "$dpid"); do [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$1" ] && echo "$p"; done; }
# ended: the demo's process has ended within 20 s; sets rc.
ended() {
  i=0
  while kill -0 "$dpid" 2>/dev/null; do [ "$i" -lt 400 ] || return 1; i=$((i + 1)); sleep 0.05; done
  wait "$dpid"; rc=$?
}
held() { { ss -Hltn 'sport = :9443 or sport = :9080'; ss -Hlun 'sport = :4000'; } 2>/dev/null; }

if [ "$case" = ports ]; then
  # Each refused with status 2 and a word on what is wrong, before install-deps or cmake.
  while IFS='|' read -r args what; do
    # shellcheck disable=SC2086
    demo $args; wait "$dpid"; rc=$?
    if [ "$rc" -eq 2 ] && grep -q "$what" "$w/out" && [ ! -e "$w/called" ]; then pass "run.sh $args: refused (2) before building"
    else fail "run.sh $args: status $rc"; sed 's/^/    /' "$w/out" "$w/called" 2>/dev/null | head -n 5; fi
  done <<EOF
--port 99999|not a port number
--port 65536|not a port number
--port 018443|not a port number
--port 8443x|not a port number
--http-port 0|not a port number
--port 9080 --http-port 9080|must differ
--port 8080|must differ
--port|needs a port number
EOF
  finish
fi

if [ "$case" = arm ]; then demo --arm --port 9443 --http-port 9080; else demo --port 9443 --http-port 9080; fi
i=0
until grep -q '^agent_sim log:' "$w/out" 2>/dev/null; do
  if ! kill -0 "$dpid" 2>/dev/null || [ "$i" -ge 600 ]; then fail "the demo did not start"; cat "$w/out"; kill "$dpid" 2>/dev/null; finish; fi
  i=$((i + 1)); sleep 0.05
done
lpid=$(named lighttpd) apid=$(named agent_sim)
[ -n "$lpid" ] && [ -n "$apid" ] && pass "lighttpd and agent_sim run" || fail "lighttpd ($lpid) or agent_sim ($apid) not found"
cert=$(sed -n 's/^ *Certificate: *self-signed, //p' "$w/out")
check "the page answers on --port" 401 "$(curl -s -o /dev/null -w '%{http_code}' --cacert "$cert" https://127.0.0.1:9443/)"
# The user named is the one lighttpd runs as.
uid=$(awk '/^Uid:/ { print $2 }' "/proc/$lpid/status" 2>/dev/null)
check "the banner names the user lighttpd runs as" "lighttpd and the programs run as $(getent passwd "$uid" | cut -d: -f1)." \
  "$(grep '^lighttpd and the programs run as' "$w/out")"
logs=$(sed -n 's/^ *Logs: *\([^ ]*\)\/ .*/\1/p' "$w/out")
[ -n "$logs" ] && [ -s "$logs/agent.log" ] && pass "the banner names the log folder ($logs)" || fail "log folder: '$logs'"

case "$case" in
  int|term)
    sig=$(echo "$case" | tr a-z A-Z)
    kill -"$sig" "$dpid"
    if ended; then check "SIG$sig: the demo ends with status 0" 0 "$rc"; else fail "SIG$sig: the demo still runs"; fi ;;
  arm)
    grep -q '^install-deps run-arm$' "$w/called" && grep -q '^cmake .*-B build-arm ' "$w/called" &&
      pass "--arm: run-arm's packages asked for, build-arm/ configured" || fail "--arm: $(tr '\n' ';' <"$w/called")"
    grep -q '^Temperature compensation demo (ARM programs under qemu-arm)$' "$w/out" &&
      pass "--arm: the banner says the ARM programs" || fail "--arm: banner $(grep '^Temperature' "$w/out")"
    user=$(sed -n 's/^ *User: *//p' "$w/out") pw=$(sed -n 's/^ *Password: *\([^ ]*\).*/\1/p' "$w/out")
    got=$(curl -s --cacert "$cert" --digest -u "$user:$pw" -H 'X-Requested-With: tempcomp' \
      -o "$w/body" -w '%{http_code}' https://127.0.0.1:9443/cgi-bin/tempcomp_get)
    check "--arm: build-arm/'s tempcomp_get answers the page" "200 10" "$got $(head -n 1 "$w/body")"
    kill -TERM "$dpid"
    if ended; then check "--arm: SIGTERM ends it with status 0" 0 "$rc"; else fail "--arm: the demo still runs"; fi ;;
  agent|lighttpd)
    if [ "$case" = lighttpd ]; then victim=$lpid; else victim=$apid; fi
    kill -KILL "$victim"
    if ended; then check "$case killed: the demo stops with status 1" 1 "$rc"; else fail "$case killed: the demo still runs"; fi
    grep -q "run.sh: $([ "$case" = agent ] && echo agent_sim || echo lighttpd) stopped unexpectedly" "$w/out" &&
      pass "$case killed: reported" || fail "$case killed: not reported" ;;
  *) echo "demo_test.sh: unknown case $case" >&2; kill "$dpid"; exit 2 ;;
esac
kill -0 "$dpid" 2>/dev/null && { kill -KILL "$dpid"; wait "$dpid"; }
grep -q '^run.sh: stopped' "$w/out" && pass "the closing line" || { fail "no closing line"; tail -n 5 "$w/out"; }
left=""
for p in $lpid $apid; do [ -d "/proc/$p" ] && left="$left $p"; done
check "no process of the demo left" "" "$left"
check "no port held" "" "$(held)"
[ -n "$logs" ] && [ ! -e "$logs" ] && pass "its run folder removed" || fail "run folder $logs left"
grep -q 'listening on 127.0.0.1:4000' "$src/build/demo/logs/agent.log" 2>/dev/null &&
  pass "the logs are kept in build/demo/logs/" || fail "no agent.log in build/demo/logs/"
finish
