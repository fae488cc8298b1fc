#!/bin/sh
# The suite's own machinery: the namespace launchers every test runs in, and
# scripts/install-deps.sh (the test command's and the benchmark's installs), the latter
# with stand-ins for apt-get, dpkg, id and npm that record what they were asked to do.
# Writes only in a fresh temporary folder.
# usage: harness_test.sh launchers|install-deps
#        harness_test.sh web-stack BIN_DIR   (tests/web/web-stack.sh in its own folder)

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
failures=0
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

pass() { printf 'ok   %s\n' "$1"; }
fail() { printf 'FAIL %s\n' "$1"; failures=$((failures + 1)); }
check() {
  if [ "$2" = "$3" ]; then pass "$1"; else
    printf 'FAIL %s\n    expected: %s\n    got:      %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}
real_root() { [ "$(id -u)" -eq 0 ] && [ "$(awk '{print $1, $2, $3}' /proc/self/uid_map)" = "0 0 4294967295" ]; }

case_launchers() {
  for launcher in tests/isolate.sh tests/web/isolate.sh; do
    # With a normal user's PATH, which lacks sbin.
    got=$(PATH=/usr/local/bin:/usr/bin:/bin "$top/$launcher" sh -c 'readlink /proc/self/ns/ipc; readlink /proc/self/ns/net
      ip -o link show lo | grep -c "[<,]UP[,>]"; awk "{print \$1, \$2, \$3}" /proc/self/uid_map
      ! command -v nft >/dev/null || echo nft') || { fail "$launcher: did not run its command"; continue; }
    inner_ipc=$(printf '%s\n' "$got" | sed -n 1p) inner_net=$(printf '%s\n' "$got" | sed -n 2p)
    [ "$inner_ipc" != "$(readlink /proc/self/ns/ipc)" ] && [ -n "$inner_ipc" ] &&
      pass "$launcher: its own IPC namespace" || fail "$launcher: shares the caller's IPC namespace ($inner_ipc)"
    [ "$inner_net" != "$(readlink /proc/self/ns/net)" ] && [ -n "$inner_net" ] &&
      pass "$launcher: its own network namespace" || fail "$launcher: shares the caller's network namespace ($inner_net)"
    check "$launcher: loopback up" 1 "$(printf '%s\n' "$got" | sed -n 3p)"
    map=$(printf '%s\n' "$got" | sed -n 4p)
    if [ "$launcher" = tests/web/isolate.sh ] && real_root; then
      # lighttpd must be able to switch to www-data: the host's ids, unmapped.
      check "$launcher: the real root keeps the host's ids" "0 0 4294967295" "$map"
    else
      check "$launcher: the caller is mapped to root" "0 $(id -u) 1" "$map"
    fi
    if [ "$launcher" = tests/web/isolate.sh ]; then
      check "$launcher: sbin tools on the PATH (nft)" nft "$(printf '%s\n' "$got" | sed -n 5p)"
    fi
  done
}

# --- install-deps with stand-ins

# stage HIDDEN...: $t/tree/scripts/install-deps.sh (a copy) and $t/bin, a PATH of this
# machine's /usr/bin and /bin without the named commands, with apt-get, dpkg, id and npm
# replaced by recorders (calls in $t/calls); STUB_UID sets what id -u says.
stage() {
  rm -rf "$t/tree" "$t/bin"; : >"$t/calls"
  mkdir -p "$t/tree/scripts" "$t/tree/web-tests" "$t/bin"
  cp "$top/scripts/install-deps.sh" "$t/tree/scripts/"
  cp "$top/web-tests/package-lock.json" "$t/tree/web-tests/"
  ln -s /usr/bin/* "$t/bin/"
  if ! [ /bin -ef /usr/bin ]; then
    for f in /bin/*; do [ -e "$t/bin/${f##*/}" ] || ln -s "$f" "$t/bin/"; done
  fi
  for n in "$@" apt-get dpkg id npm; do rm -f "$t/bin/$n"; done
  for n in apt-get dpkg npm; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$n" "$t" >"$t/bin/$n"
  done
  printf '#!/bin/sh\nif [ "${1:-}" = -u ]; then echo "${STUB_UID:-0}"; else exec /usr/bin/id "$@"; fi\n' >"$t/bin/id"
  chmod 755 "$t/bin/apt-get" "$t/bin/dpkg" "$t/bin/npm" "$t/bin/id"
  # web-tests/node_modules as the real one is, so that only a change here makes it stale.
  [ ! -d "$top/web-tests/node_modules" ] || cp -R "$top/web-tests/node_modules" "$t/tree/web-tests/"
}
deps() { (cd "$t/tree" && PATH=$t/bin STUB_UID=${uid:-0} sh scripts/install-deps.sh "$@" >"$t/out" 2>&1); }

case_install_deps() {
  # Everything installed (the test command has run install-deps first), and a normal
  # user's PATH without sbin: nothing to install, nothing asked for.
  stage
  for p in build test web run package image bench; do
    uid=1000 deps "$p"; rc=$?
    check "$p, nothing missing, a normal user: exit 0, no output" "0 " "$rc $(cat "$t/out")"
  done
  check "nothing missing: apt-get, dpkg and npm never run" "" "$(cat "$t/calls")"

  # Commands missing: each asked for once, by its package, with the exact apt-get calls.
  stage curl jq hyperfine
  uid=0 deps test bench; rc=$?
  check "missing, as root: exit 0" 0 "$rc"
  check "missing, as root: apt-get update, then the missing packages, once each" \
    "apt-get update -qq
apt-get install -y -qq curl hyperfine jq" "$(cat "$t/calls")"
  check "missing, as root: says what it installs" "install-deps: installing curl hyperfine jq" "$(cat "$t/out")"
  stage jq
  uid=1000 deps test; rc=$?
  check "missing, a normal user: exit 1" 1 "$rc"
  check "missing, a normal user: nothing run" "" "$(cat "$t/calls")"
  check "missing, a normal user: the command to run as root" \
    "Missing packages: jq
Install them as root:
  apt-get update && apt-get install -y jq" "$(cat "$t/out")"
  stage jq
  uid=0 deps build; rc=$?
  check "a profile that does not need the missing command: nothing installed" "0 " "$rc $(cat "$t/calls")"

  stage
  uid=0 deps tests; rc=$?
  check "unknown profile: exit 2, nothing run" "2 " "$rc $(cat "$t/calls")"
  check_out=$(cat "$t/out")
  case "$check_out" in *"unknown profile 'tests'"*) pass "unknown profile: named" ;; *) fail "unknown profile: $check_out" ;; esac

  # The npm packages: a locked version that is not the installed one means npm ci; the
  # other profiles never touch them.
  if [ -d "$t/tree/web-tests/node_modules" ]; then
    uid=1000 deps web; rc=$?
    check "npm packages as locked: no npm ci" "0 " "$rc $(cat "$t/calls")"
    lockd=$t/tree/web-tests/package-lock.json
    node -e 'const l=require(process.argv[1]); for (const [p,m] of Object.entries(l.packages)) if (p.startsWith("node_modules/")) { m.version="0.0.0-stale"; break; } require("fs").writeFileSync(process.argv[1], JSON.stringify(l));' "$lockd"
    uid=1000 deps test; rc=$?
    check "a stale package, test profile: npm not run" "0 " "$rc $(cat "$t/calls")"
    uid=1000 deps web; rc=$?
    check "a stale package, web profile: npm ci" "0 npm ci --no-audit --no-fund --loglevel=error" "$rc $(cat "$t/calls")"
    rm -rf "$t/tree/web-tests/node_modules"; : >"$t/calls"
    uid=1000 deps web; rc=$?
    check "no node_modules: npm ci" "0 npm ci --no-audit --no-fund --loglevel=error" "$rc $(cat "$t/calls")"
  else
    fail "web-tests/node_modules missing: run scripts/install-deps.sh web"
  fi
}

# tests/web/web-stack.sh without --dir (as the demo starts it), with a private TMPDIR: the
# server reaches the folder it makes, and the folder goes when the command ends.
case_web_stack() {
  bin=$1
  mkdir -m 700 "$t/private"
  got=$(TMPDIR=$t/private "$top/tests/web/isolate.sh" "$top/tests/web/web-stack.sh" --bin "$bin" \
    --agent "$bin/agent_sim" --agent-arg --divisor --agent-arg 10 -- sh -c '
      echo "$TEMPCOMP_RUN_DIR"
      curl -s --cacert "$TEMPCOMP_TLS_CERT" --digest -u "$TEMPCOMP_USER:$TEMPCOMP_PASSWORD" \
        -H "X-Requested-With: tempcomp" "${TEMPCOMP_URL}cgi-bin/tempcomp_get" | tr "\n" " "' 2>&1)
  rc=$?
  dir=$(printf '%s\n' "$got" | sed -n 1p)
  check "web-stack: the command ran, exit 0" 0 "$rc"
  check "web-stack: the read-back program answered through lighttpd" "10 0 0 " "$(printf '%s\n' "$got" | sed -n 2p)"
  case "$dir" in
    /tmp/tempcomp-web.*) pass "web-stack: its folder in /tmp" ;;
    *) fail "web-stack: its folder: $got" ;;
  esac
  [ -n "$dir" ] && [ ! -e "$dir" ] && pass "web-stack: its folder removed" || fail "web-stack: $dir left behind"
}

case "${1:-}" in
  launchers) case_launchers ;;
  web-stack) case_web_stack "$2" ;;
  install-deps) case_install_deps ;;
  *) echo "harness_test: unknown case ${1:-}" >&2; exit 2 ;;
esac
echo "harness: $failures failed"
[ "$failures" -eq 0 ]
