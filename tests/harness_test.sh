#!/bin/sh
# The suite's own machinery: the namespace launchers every test runs in, and
# scripts/install-deps.sh (the test command's and the benchmark's installs), the latter
# with stand-ins for dpkg-query (which packages are installed), apt-get, dpkg, id and npm.
# Writes only in a fresh temporary folder.
# usage: harness_test.sh launchers|install-deps
#        harness_test.sh web-stack BIN_DIR   (tests/web/web-stack.sh in its own folder)

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "harness_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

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

# stage MISSING...: $t/tree/scripts/install-deps.sh (a copy) and $t/bin, a PATH with the
# few tools the script itself runs, and stand-ins: dpkg-query says every package it is
# asked about is installed (native and armhf) except MISSING (NAME, or NAME:armhf);
# apt-get, dpkg, npm and update-alternatives record their calls in $t/calls; STUB_UID
# sets what id -u says. Nothing of this machine's packages or commands is looked at.
# web-tests/node_modules holds every package at the version the lock file pins.
stage() {
  rm -rf "$t/tree" "$t/bin"; : >"$t/calls"
  mkdir -p "$t/tree/scripts" "$t/tree/web-tests" "$t/bin"
  cp "$top/scripts/install-deps.sh" "$t/tree/scripts/"
  cp "$top/web-tests/package-lock.json" "$t/tree/web-tests/"
  for n in sh sed sort tr cat grep dirname readlink node; do
    tool=$(command -v "$n") && ln -s "$tool" "$t/bin/$n"
  done
  printf '%s\n' "$@" >"$t/missing"
  for n in apt-get npm update-alternatives; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$n" "$t" >"$t/bin/$n"
  done
  cat >"$t/bin/dpkg" <<EOF
#!/bin/sh
case "\$1" in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) ;;
  *) echo "dpkg \$*" >>"$t/calls" ;;
esac
EOF
  cat >"$t/bin/dpkg-query" <<EOF
#!/bin/sh
shift 3   # -W -f FORMAT
for p in "\$@"; do
  for a in amd64 armhf; do
    q=\$p:\$a; [ "\$a" = armhf ] || q=\$p
    grep -qxF "\$q" "$t/missing" || printf 'ii  %s:%s\n' "\$p" "\$a"
  done
done
EOF
  printf '#!/bin/sh\nif [ "${1:-}" = -u ]; then echo "${STUB_UID:-0}"; else echo "stub"; fi\n' >"$t/bin/id"
  chmod 755 "$t/bin/apt-get" "$t/bin/npm" "$t/bin/update-alternatives" "$t/bin/dpkg" "$t/bin/dpkg-query" "$t/bin/id"
  (cd "$t/tree/web-tests" && "$t/bin/node" -e '
    const fs = require("fs");
    for (const [p, m] of Object.entries(require("./package-lock.json").packages))
      if (p.startsWith("node_modules/")) {
        fs.mkdirSync(p, { recursive: true });
        fs.writeFileSync(`${p}/package.json`, JSON.stringify({ version: m.version }));
      }')
}
# deps PROFILE...: the copy of install-deps with the staged PATH, in a mount namespace whose
# /usr/sbin is empty (the script adds sbin to the PATH: this machine's would show there).
deps() {
  (cd "$t/tree" && PATH=$t/bin STUB_UID=${uid:-0} "$unshare" --map-root-user --mount sh -c \
    '"$0" -t tmpfs none /usr/sbin && exec sh scripts/install-deps.sh "$@"' "$mount" "$@" >"$t/out" 2>&1)
}
unshare=$(command -v unshare) mount=$(PATH=$PATH:/usr/sbin:/sbin command -v mount)
profiles="build test web bench run run-arm package image machine"

case_install_deps() {
  [ -x "$(command -v node)" ] || { fail "node missing: scripts/install-deps.sh web"; return; }
  # Nothing missing, every profile, a normal user and root: nothing to install, nothing asked.
  stage
  for p in $profiles; do
    for uid in 1000 0; do
      deps "$p"; rc=$?
      check "$p, nothing missing, uid $uid: exit 0, no output, nothing run" "0  " "$rc $(cat "$t/out") $(cat "$t/calls")"
    done
  done

  # One package of each profile missing, a normal user: exit 1, the package named, the
  # command to run as root given, nothing run.
  while read -r p pkg; do
    stage "$pkg"
    uid=1000 deps "$p"; rc=$?
    check "$p, $pkg missing, a normal user: exit 1 and the command to run as root" \
      "1 Missing packages: $pkg
Install them as root:
  apt-get update && apt-get install -y $pkg|" "$rc $(cat "$t/out")|$(cat "$t/calls")"
  done <<EOF
build ninja-build
test jq
web chromium
bench wrk
run lighttpd
run-arm g++-arm-linux-gnueabihf
package lintian
image debootstrap
machine qemu-system-arm
EOF

  # As root: each missing package asked for once, with the exact apt-get calls.
  stage curl jq hyperfine
  uid=0 deps test bench; rc=$?
  check "missing, as root: exit 0" 0 "$rc"
  check "missing, as root: apt-get update, then the missing packages, once each" \
    "apt-get update -qq
apt-get install -y -qq curl hyperfine jq" "$(cat "$t/calls")"
  check "missing, as root: says what it installs" "install-deps: installing curl hyperfine jq" "$(cat "$t/out")"
  stage libgtest-dev:armhf
  uid=0 deps build; rc=$?
  check "an armhf package missing: the architecture added, the package installed" \
    "0 dpkg --add-architecture armhf
apt-get update -qq
apt-get install -y -qq libgtest-dev:armhf" "$rc $(cat "$t/calls")"
  stage diffoscope-minimal
  uid=0 deps package; rc=$?
  check "a lean package missing: installed without its Recommends" \
    "0 apt-get update -qq
apt-get install -y -qq --no-install-recommends diffoscope-minimal" "$rc $(cat "$t/calls")"
  stage jq
  uid=0 deps build; rc=$?
  check "a profile that does not need the missing package: nothing installed" "0 " "$rc $(cat "$t/calls")"
  # A command on the PATH counts, whichever package brought it (npm inside some nodejs).
  stage npm
  printf '#!/bin/sh\n' >"$t/bin/npm"; : >"$t/calls"
  uid=1000 deps web; rc=$?
  check "a command on the PATH, its package not installed: nothing missing" "0 " "$rc $(cat "$t/out")"

  stage
  uid=0 deps tests; rc=$?
  check "unknown profile: exit 2, nothing run" "2 " "$rc $(cat "$t/calls")"
  check_out=$(cat "$t/out")
  case "$check_out" in *"unknown profile 'tests'"*) pass "unknown profile: named" ;; *) fail "unknown profile: $check_out" ;; esac

  # The npm packages: a locked version that is not the installed one means npm ci; the
  # other profiles never touch them.
  stage
  lockd=$t/tree/web-tests/package-lock.json
  "$t/bin/node" -e 'const l=require(process.argv[1]); for (const [p,m] of Object.entries(l.packages)) if (p.startsWith("node_modules/")) { m.version="0.0.0-stale"; break; } require("fs").writeFileSync(process.argv[1], JSON.stringify(l));' "$lockd"
  uid=1000 deps test; rc=$?
  check "a stale npm package, test profile: npm not run" "0 " "$rc $(cat "$t/calls")"
  uid=1000 deps web; rc=$?
  check "a stale npm package, web profile: npm ci" "0 npm ci --no-audit --no-fund --loglevel=error" "$rc $(cat "$t/calls")"
  rm -rf "$t/tree/web-tests/node_modules"; : >"$t/calls"
  uid=1000 deps web; rc=$?
  check "no node_modules: npm ci" "0 npm ci --no-audit --no-fund --loglevel=error" "$rc $(cat "$t/calls")"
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
