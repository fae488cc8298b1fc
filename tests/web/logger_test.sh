#!/bin/sh
# The capped file logger of deploy/lighttpd.conf.in (logs to files, not syslog), run by a
# real lighttpd with each shell a device may have as /bin/sh (dash, BusyBox sh, bash) and
# each awk (mawk, BusyBox awk, gawk) as `awk`, and once with every BusyBox applet first on
# the PATH: each line lighttpd or a program writes is in its file within a second, while
# the server runs; lines are cut to 512 bytes (bytes, under a UTF-8 locale too); the file
# is moved to FILE.1 before it would pass the cap. Each case runs in a mount namespace of
# its own, where the variant is bound over /bin/sh's target; the PATH lighttpd gets has a
# private folder with that case's awk first. Run inside the web tests' namespace launcher
# (its own network namespace: the port is the test's).
# usage: logger_test.sh WORK_DIR
#        logger_test.sh --case NAME SH AWK_DIR WORK_DIR   (one case, in its own namespace)

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  --case) ;;
  -*) echo "logger_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
cap=3000

if [ "${1:-}" = --case ]; then
  name=$2 shell=$3 awk_dir=$4 w=$5
  failures=0
  pass() { printf 'ok   %s: %s\n' "$name" "$1"; }
  fail() { printf 'FAIL %s: %s\n' "$name" "$1"; failures=$((failures + 1)); }
  # within FILE TEXT: TEXT is a whole line of FILE within a second.
  within() { i=0; until grep -qxF -- "$2" "$1" 2>/dev/null; do [ "$i" -lt 50 ] || return 1; i=$((i + 1)); sleep 0.02; done; }
  target=$(readlink -f /bin/sh)
  [ "$shell" -ef "$target" ] || mount --bind "$shell" "$target" || { fail "bind $shell over $target"; exit 1; }
  rm -rf "$w" && mkdir -p "$w/log" "$w/www" "$w/cgi" "$w/lines" || exit 1
  # The program: writes the prepared line named by the query to its standard error.
  printf '#!/bin/sh\ncat "%s/lines/$QUERY_STRING" >&2\nprintf "Content-Type: text/plain\\n\\nok\\n"\n' "$w" >"$w/cgi/say.cgi"
  chmod 755 "$w/cgi/say.cgi"
  {
    printf 'server.document-root = "%s/www"\nserver.bind = "127.0.0.1"\nserver.port = 18480\n' "$w"
    printf 'server.modules += ( "mod_cgi", "mod_alias" )\nalias.url = ( "/cgi/" => "%s/cgi/" )\n' "$w"
    printf 'cgi.assign = ( ".cgi" => "" )\n'
    printf 'var.tempcomp_log_cap = "%s"\nvar.tempcomp_log_dir = "%s/log"\nvar.tempcomp_log_syslog = "disable"\n' "$cap" "$w"
    # The logger's lines of the shipped configuration, as they are.
    sed -n '/^var\.tempcomp_capped_log/,/^server\.tag/p' "$top/deploy/lighttpd.conf.in" | sed '$d'
  } >"$w/lighttpd.conf"
  grep -q '^server.errorlog ' "$w/lighttpd.conf" || { fail "no logger in deploy/lighttpd.conf.in"; exit 1; }
  PATH=$awk_dir:$PATH LANG=C.UTF-8 LC_ALL= /usr/sbin/lighttpd -D -f "$w/lighttpd.conf" 2>"$w/stderr" &
  lpid=$!
  i=0
  until curl -s -o /dev/null http://127.0.0.1:18480/; do
    if ! kill -0 "$lpid" 2>/dev/null || [ "$i" -ge 250 ]; then fail "lighttpd did not start"; cat "$w/stderr"; exit 1; fi
    i=$((i + 1)); sleep 0.02
  done
  # say FILE: the program writes lines/FILE to its standard error.
  say() { curl -s -o /dev/null "http://127.0.0.1:18480/cgi/say.cgi?$1"; }
  log=$w/log/cgi-stderr.log
  started=$(grep -c 'server started' "$w/log/error.log" 2>/dev/null)
  i=0
  until [ "${started:-0}" -gt 0 ] || [ "$i" -ge 50 ]; do i=$((i + 1)); sleep 0.02; started=$(grep -c 'server started' "$w/log/error.log" 2>/dev/null); done
  [ "${started:-0}" -gt 0 ] && pass "lighttpd's own line is in error.log while it runs" || fail "error.log holds no 'server started' line"
  # One line after another, each waited for before the next is sent: none is held back.
  held=""
  for n in 1 2 3; do
    printf 'line %s of the program\n' "$n" >"$w/lines/l$n"
    say "l$n"
    within "$log" "line $n of the program" || held="$held $n"
  done
  [ -z "$held" ] && pass "each program line is in cgi-stderr.log within a second" || fail "lines held back:$held"
  # Kept as written: spaces at either end, backslashes, a tab.
  printf '  two\\spaces\t and \\n no escape  \n' >"$w/lines/raw"
  say raw
  within "$log" "$(cat "$w/lines/raw")" && pass "a line is kept byte for byte" || fail "a line was changed: $(tail -n 1 "$log")"
  # The cut, in bytes under a UTF-8 locale: 300 two-byte characters become 512 bytes.
  awk 'BEGIN { for (i = 0; i < 700; i++) printf "x"; print "" }' >"$w/lines/long"
  awk 'BEGIN { for (i = 0; i < 300; i++) printf "\303\251"; print "" }' >"$w/lines/wide"
  for l in long wide; do
    want=$(head -c 512 "$w/lines/$l")
    say "$l"
    if within "$log" "$want"; then pass "a $l line is cut to its first 512 bytes"
    else fail "a $l line: $(tail -n 1 "$log" | wc -c) bytes logged"; fi
  done
  # The cap: 60 lines of 100 bytes through a 3000-byte cap; the last line is in the file.
  awk 'BEGIN { for (i = 0; i < 99; i++) printf "c"; print "" }' >"$w/lines/c"
  for n in $(seq 1 60); do say c; done
  printf 'the last line\n' >"$w/lines/last"
  say last
  within "$log" "the last line" && pass "the last line after many is there" || fail "the last line is missing"
  [ -s "$log.1" ] && pass "the file was moved to .1 on the way" || fail "no cgi-stderr.log.1"
  for f in "$log" "$log.1"; do
    size=$(wc -c <"$f" 2>/dev/null || echo 0)
    [ "$size" -le "$cap" ] && pass "${f##*/}: $size bytes, at most the cap" || fail "${f##*/}: $size bytes, over the cap $cap"
  done
  kill "$lpid"; wait "$lpid" 2>/dev/null
  exit "$failures"
fi

w=$1
rm -rf "$w" && mkdir -p "$w" || exit 1
w=$(cd "$w" && pwd)
failures=0
# The variants, each from a package that scripts/install-deps.sh test installs.
busybox=$(command -v busybox) bash=$(command -v bash) dash=$(command -v dash)
mawk=$(command -v mawk) gawk=$(command -v gawk)
for v in busybox bash dash mawk gawk; do
  eval "p=\$$v"
  [ -n "$p" ] || { echo "FAIL $v missing: scripts/install-deps.sh test"; failures=$((failures + 1)); }
done
[ "$failures" -eq 0 ] || { echo "logger: $failures failed"; exit 1; }
# awk_dir NAME PROGRAM...: a PATH folder whose awk is PROGRAM (a link, so BusyBox sees "awk").
awk_dir() { d=$w/path-$1; mkdir -p "$d"; ln -sf "$2" "$d/awk"; echo "$d"; }
all_busybox=$w/path-busybox-all
mkdir -p "$all_busybox"
for a in $("$busybox" --list); do ln -sf "$busybox" "$all_busybox/$a"; done
for shell in dash bash busybox; do
  eval "sh_path=\$$shell"
  for a in mawk gawk busybox; do
    eval "awk_path=\$$a"
    unshare --mount sh "$0" --case "sh=$shell awk=$a" "$sh_path" "$(awk_dir "$a" "$awk_path")" "$w/$shell-$a" ||
      failures=$((failures + 1))
  done
done
unshare --mount sh "$0" --case "BusyBox sh and applets first on the PATH" "$busybox" "$all_busybox" "$w/busybox-all" ||
  failures=$((failures + 1))
echo "logger: $failures failed"
[ "$failures" -eq 0 ]
