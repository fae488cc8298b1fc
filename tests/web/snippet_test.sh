#!/bin/sh
# The snippet in a stock Debian lighttpd: deploy/50-tempcomp.conf.in, filled in with this
# test's paths, dropped into a copy of the host's /etc/lighttpd and enabled with
# lighty-enable-mod. It must pass `lighttpd -tt`, and the stock server, started as Debian
# starts it, serves the page under /tempcomp/, the two programs, the login and the guard,
# while everything else it serves stays as it was.
#
# The host is not changed: the test runs in a private mount namespace where temp folders
# are bound over /etc/lighttpd, /var/log/lighttpd, /var/cache/lighttpd, /var/www/html and
# /run; its network and IPC namespaces (the web tests' launcher) own port 80 and the
# agent's keys. Needs the real root (the stock configuration switches to www-data);
# anyone else gets exit status 77 (skipped).
#
# usage: snippet_test.sh BIN_DIR AGENT RUN_DIR

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  --inside) ;;
  -*) echo "snippet_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

if [ "${1:-}" != "--inside" ]; then
  bin=$1 agent=$2 run=$3
  if [ "$(id -u)" -ne 0 ] || ! awk '$1 == 0 && $2 == 0 && $3 == 4294967295 {f=1} END{exit !f}' /proc/self/uid_map; then
    echo "skipped: needs the real root (the stock lighttpd switches to www-data)"; exit 77
  fi
  for f in /etc/lighttpd/lighttpd.conf /usr/sbin/lighty-enable-mod /usr/sbin/lighttpd; do
    [ -e "$f" ] || { echo "FAIL $f missing: Debian's lighttpd package is not installed"; exit 1; }
  done
  . "$here/run_dir.sh"
  place_run "$run"
  run_kept unshare --mount --propagation private "$0" --inside "$bin" "$agent" "$run"
fi
shift
bin=$1 agent=$2 run=$3
failures=0
nl='
'

show() { printf '%s' "$1" | od -An -c | sed 's/^/      /'; }
pass() { printf 'ok   %s\n' "$1"; }
fail() { printf 'FAIL %s\n' "$1"; failures=$((failures + 1)); }
check() {
  if [ "$2" = "$3" ]; then pass "$1"; else
    printf 'FAIL %s\n    expected:\n' "$1"; show "$2"; echo "    got:"; show "$3"
    failures=$((failures + 1))
  fi
}
finish() {
  [ -z "${lpid:-}" ] || { kill "$lpid" 2>/dev/null; wait "$lpid" 2>/dev/null; }
  [ -z "${apid:-}" ] || { kill "$apid" 2>/dev/null; wait "$apid" 2>/dev/null; }
  echo "snippet: $failures failed"
  [ "$failures" -eq 0 ]
  exit
}

# --- the stock layout, private to this test
# A folder the server user can traverse (mktemp-style 0700 folders it cannot).
chmod 755 "$run"
etc=$run/etc-lighttpd
cp -a /etc/lighttpd "$etc"
# Stock means without this project: a copy that the host already has is taken out.
rm -f "$etc"/conf-enabled/*tempcomp* "$etc"/conf-available/*tempcomp*
mkdir -p "$run/log" "$run/cache/uploads" "$run/cache/compress" "$run/html" "$run/run"
chown -R www-data:www-data "$run/log" "$run/cache"
printf '<p>stock document root</p>\n' >"$run/html/index.html"
printf 'another stock file\n' >"$run/html/other.txt"
mount --bind "$etc" /etc/lighttpd
mount --bind "$run/log" /var/log/lighttpd
mount --bind "$run/cache" /var/cache/lighttpd
mount --bind "$run/html" /var/www/html
mount --bind "$run/run" /run
# lighttpd 1.4.69's -p aborts (heap corruption in its printer) at some lengths of what it
# prints, its working folder among them: another folder then.
printed() {
  for d in / /tmp "$run"; do
    out=$(cd "$d" && /usr/sbin/lighttpd -p -f /etc/lighttpd/lighttpd.conf 2>&1) && break
  done
  printf '%s\n' "$out"
}
before=$(printed)

# --- the agent
: >"$run/agent.log"
"$agent" --remove-ipc --divisor 10 --config "$run/agent_sim.conf" 2>>"$run/agent.log" &
apid=$!
i=0
until grep -q '^agent_sim: listening' "$run/agent.log"; do
  i=$((i + 1)); kill -0 "$apid" 2>/dev/null && [ "$i" -lt 200 ] || { fail "agent_sim did not start"; cat "$run/agent.log"; finish; }
  sleep 0.05
done

# start_server: the stock server, started as Debian starts it (as root; it switches to
# www-data itself), on this namespace's own port 80; waits until it answers.
start_server() {
  /usr/sbin/lighttpd -D -f /etc/lighttpd/lighttpd.conf 2>>"$run/lighttpd-stderr.log" &
  lpid=$!
  i=0
  until [ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1/ 2>/dev/null)" != 000 ]; do
    i=$((i + 1))
    kill -0 "$lpid" 2>/dev/null && [ "$i" -lt 200 ] || {
      fail "the stock lighttpd did not start"; cat "$run/lighttpd-stderr.log" "$run/log/error.log" 2>/dev/null
      lpid=""; finish; }
    sleep 0.05
  done
}
stop_server() { kill "$lpid"; wait "$lpid" 2>/dev/null; lpid=""; }

# req TARGET [CURL ARGS...]: status, $run/body, $run/head (the last reply's headers, no CR).
req() {
  target=$1; shift
  status=$(curl -s -g --path-as-is -o "$run/body" -D "$run/heads" -w '%{http_code}' --max-time 20 "$@" \
    "http://127.0.0.1$target")
  tr -d '\r' <"$run/heads" | awk '/^HTTP\//{b=""} {b=b $0 "\n"} END{printf "%s", b}' >"$run/head"
}
signed() { t=$1; shift; req "$t" --digest -u "$auth" -H 'X-Requested-With: tempcomp' "$@"; }
body() { cat "$run/body"; }
# The guard headers of the last reply, by name: each that is there once with its whole value
# (tests/web/guard-headers.txt; HSTS is the standalone server's), else NAME=what came.
guards() {
  grep -v -e '^#' -e '^Strict-Transport-Security:' "$here/guard-headers.txt" | while IFS= read -r line; do
    h=${line%%: *}
    got=$(grep -i "^$h:" "$run/head" | sed 's/^[^:]*: *//')
    if [ "$got" = "${line#*: }" ]; then printf '%s ' "$h"
    elif [ -n "$got" ]; then printf '%s=%s ' "$h" "$got"
    fi
  done
}
all_guards='Content-Security-Policy X-Frame-Options X-Content-Type-Options Referrer-Policy Cache-Control '
saves() { grep -c 'command="saveToFile"' "$run/agent.log"; }

# What the stock server answers for URLs that are not the page's: recorded before the
# snippet is enabled, compared after. Status, headers but the date, and the body.
stock_targets="/ /other.txt /nosuch.html /tempcomp.html /cgi-bin/other /cgi-bin/tempcomp /javascript/ /index.html?x=%3F"
stock_replies() {
  for t in $stock_targets "PUT /index.html" "OPTIONS /" "Host:evil.example /"; do
    case "$t" in
      "PUT "*) req "${t#* }" -X PUT --data '' ;;
      "OPTIONS "*) req "${t#* }" -X OPTIONS ;;
      Host:*) h=${t%% *}; req "${t#* }" -H "Host: ${h#Host:}" ;;
      *) req "$t" ;;
    esac
    printf '== %s: %s %s\n' "$t" "$status" "$(md5sum <"$run/body" | cut -c1-32)"
    grep -vi -e '^Date:' -e '^$' "$run/head"
  done
}
start_server
stock_before=$(stock_replies)
stop_server


# --- what the snippet serves: copies of the page and of the two programs, a users file
mkdir -p "$run/www" "$run/cgi-bin" "$run/marks"
cp "$top/www/index.html" "$top/www/app.js" "$top/www/style.css" "$run/www/"
# The page's settings as an integrator sets them (deploy/page-settings.cmake).
cmake -DTEMPCOMP_PAGE_DEVICE_NAME="Monitor 7" -DTEMPCOMP_PAGE_LABEL="Air offset" -DTEMPCOMP_PAGE_UNIT="°C" \
  -DTEMPCOMP_PAGE_MIN=-500 -DTEMPCOMP_PAGE_MAX=500 -DTEMPCOMP_PAGE_READING=divided \
  -DOUT="$run/www/settings.json" -P "$top/deploy/page-settings.cmake" >/dev/null
cp "$bin/tempcomp_get" "$bin/tempcomp_set" "$run/cgi-bin/"
chmod 1777 "$run/marks"
# A planted program beside them: it must not run.
printf '#!/bin/sh\n: >"%s/ran"\nprintf "Content-Type: text/plain\\n\\nPLANTED\\n"\n' "$run/marks" >"$run/cgi-bin/tempcomp_get_test"
chmod 755 "$run/cgi-bin/tempcomp_get_test"
password=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
printf 'admin:tempcomp:%s\n' "$(printf 'admin:tempcomp:%s' "$password" | md5sum | cut -d' ' -f1)" >"$run/users"
chgrp www-data "$run/users"; chmod 640 "$run/users"
auth="admin:$password"

esc() { printf '%s' "$1" | sed 's/[\\|&]/\\&/g'; }
sed -e "s|@TEMPCOMP_WWW_PATH@|$(esc "$run/www")|" \
    -e "s|@TEMPCOMP_PROGRAM_PATH@|$(esc "$run/cgi-bin")|" \
    -e "s|@TEMPCOMP_USERS_PATH@|$(esc "$run/users")|" \
    -e "s|@TEMPCOMP_CGI_RUNNER@||" \
    -e "s|@TEMPCOMP_CGI_ENV@||" \
    -e "s/@TEMPCOMP_HOST_ALTERNATIVES@/|tempcomp\\\\.test/" \
    -e "s|@TEMPCOMP_SITE_PATTERN@|$(esc "$run/site.con[f]")|" \
    "$top/deploy/50-tempcomp.conf.in" >/etc/lighttpd/conf-available/50-tempcomp.conf
check "snippet: every setting filled in" "" \
  "$(grep -o '@[A-Z_]*@' /etc/lighttpd/conf-available/50-tempcomp.conf | sort -u)"

# --- enable it as a Debian administrator would, and check the whole configuration
out=$(lighty-enable-mod tempcomp 2>&1)
check "lighty-enable-mod tempcomp: links it into conf-enabled" "../conf-available/50-tempcomp.conf" \
  "$(readlink /etc/lighttpd/conf-enabled/50-tempcomp.conf)"
out=$(/usr/sbin/lighttpd -tt -f /etc/lighttpd/lighttpd.conf 2>&1)
rc=$?
check "lighttpd -tt passes (exit status and output)" "0 " "$rc $out"
[ "$rc" -eq 0 ] || finish

# Server-wide options are the main file's: enabling the snippet changed none of them.
after=$(printed)
# The top-level settings of a printed configuration, one a line and sorted (the order
# they are printed in varies), without server.modules and the variables (var.*: the
# snippet's own names, the process id).
global() {
  printf '%s\n' "$1" | awk '
    function flush() { if (cur != "" && keep) print cur; cur = "" }
    /^    [a-z]/ { flush(); keep = ($0 !~ /^    (server\.modules|var\.)/); inlist = ($0 ~ /\($/); cur = $0; next }
    inlist { cur = cur " " $0; if ($0 ~ /^    \)/) inlist = 0; next }
    { flush() }
    END { flush() }' | sed 's/  */ /g' | sort
}
# check_text WHAT EXPECTED ACTUAL: long texts, a diff on failure.
check_text() {
  if [ "$2" = "$3" ]; then pass "$1"; else
    fail "$1"
    printf '%s\n' "$2" >"$run/expected"; printf '%s\n' "$3" >"$run/actual"
    diff -u "$run/expected" "$run/actual" | sed 's/^/      /'
  fi
}
check_text "server-wide settings unchanged by the snippet" "$(global "$before")" "$(global "$after")"
printf '%s\n' "$before" | sed -n '/^    server.modules/,/^    )/p' | sed -n 's/^ *"\(mod_[a-z_]*\)".*/\1/p' >"$run/mods.before"
printf '%s\n' "$after" | sed -n '/^    server.modules/,/^    )/p' | sed -n 's/^ *"\(mod_[a-z_]*\)".*/\1/p' >"$run/mods.after"
check "the stock modules are all still loaded" "" "$(grep -vxF -f "$run/mods.after" "$run/mods.before")"

start_server

# Ours: the page, the programs, the login, the guard, their headers.
for t in /tempcomp/ /tempcomp/app.js /cgi-bin/tempcomp_get "/cgi-bin/tempcomp_set?name=EMDTempComp&%3Fparams=1"; do
  req "$t" -H 'X-Requested-With: tempcomp'
  check "$t without a login: digest challenge, realm tempcomp, guard headers" \
    "401 1 $all_guards" "$status $(grep -ci '^WWW-Authenticate: Digest realm="tempcomp"' "$run/head") $(guards)"
done
signed /tempcomp/
check "/tempcomp/ signed in: the page, with the guard headers" "200 $all_guards" "$status $(guards)"
cmp -s "$run/body" "$top/www/index.html"; check "/tempcomp/ is www/index.html" 0 $?
# The page reads settings.json beside itself: under /tempcomp/ here.
signed /tempcomp/settings.json
check "/tempcomp/settings.json: the integrator's label, unit, range, reading and device name" \
  '200 "Monitor 7" "Air offset" "°C" -500 500 "divided"' \
  "$status $(node -e 'const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    console.log([s.device, s.label, s.unit].map((x) => JSON.stringify(x)).join(" "), s.min, s.max, JSON.stringify(s.reading))' "$run/body")"
for f in app.js:text/javascript style.css:text/css; do
  signed "/tempcomp/${f%%:*}"
  check "/tempcomp/${f%%:*}: served, ${f#*:}" "200 ${f#*:}" \
    "$status $(sed -n 's/^[Cc]ontent-[Tt]ype: *\([a-z/]*\).*/\1/p' "$run/head")"
done
signed /cgi-bin/tempcomp_get
check "tempcomp_get signed in: the agent's values" "200 10${nl}0${nl}0" "$status $(body)"
check "tempcomp_get: guard headers" "$all_guards" "$(guards)"
# What the page sends: the second '?' as %3F, which the stock parse options leave alone
# and the program decodes.
signed "/cgi-bin/tempcomp_set?name=EMDTempComp&%3Fparams=42"
check "the page's setting request: accepted" "200 EMDTempComp${nl}(ACK${nl}42${nl}0" "$status $(body)"
check "the page's setting request: one save" 1 "$(saves)"
signed /cgi-bin/tempcomp_get
check "read-back after it" "10${nl}420${nl}42" "$(body)"
# The refusals: 403 before any login, and no program started. The page's headers on them
# need mod_setenv to run before mod_access, which the stock main file loads before any
# snippet can add mod_setenv: their absence is reported, not failed (the standalone server
# has them, web.guard.headers).
set_url='/cgi-bin/tempcomp_set?name=EMDTempComp&%3Fparams=43'
no_guards=""
for t in "no page header|$set_url" "PUT|$set_url" "POST|/cgi-bin/tempcomp_get" "DELETE|/tempcomp/" \
    "Host evil.example|$set_url" "Host evil.example|/tempcomp/" "planted|/cgi-bin/tempcomp_get_test" \
    "path-info|/cgi-bin/tempcomp_get/extra" "path-info|/cgi-bin/tempcomp_set/x?name=EMDTempComp&%3Fparams=43"; do
  how=${t%%|*} target=${t#*|}
  case "$how" in
    "no page header") req "$target" --digest -u "$auth" ;;
    PUT|POST|DELETE) signed "$target" -X "$how" --data '' ;;
    Host*) signed "$target" -H "Host: ${how#Host }" ;;
    *) signed "$target" ;;
  esac
  check "$how $target: 403, no login challenge" "403 0" "$status $(grep -ci '^WWW-Authenticate' "$run/heads")"
  [ "$(guards)" = "$all_guards" ] || no_guards="$no_guards${nl}      $how $target: $(guards)"
done
[ -z "$no_guards" ] || echo "note: refusals without the page's headers under the stock module order:$no_guards"
# The standalone server's request limits, under the stock main file: refused before the
# login check, so nothing of them is echoed into the error log (a refused login logs its
# uri). A login without qop=auth (the old digest form, or another qop) likewise.
pad() { head -c "$1" /dev/zero | tr '\0' a; }
now=$(printf '%x' "$(date +%s)")
login() {
  printf 'Digest username="admin", realm="tempcomp", nonce="%s:00", uri="%s", algorithm=MD5, response="%032d"%s' \
    "$now" "$1" 0 "$2"
}
qop=', qop=auth, nc=00000001, cnonce="c0ffee"'
long_login=$(login "/tempcomp/$(pad 600)" "$qop")
logged() { cat "$run"/log/* 2>/dev/null | wc -c; }
for t in "path over 128 bytes|/tempcomp/$(pad 600)|$(login "/tempcomp/$(pad 600)" "$qop")" \
    "query over 128 bytes|/cgi-bin/tempcomp_get?$(pad 600)|$(login "/cgi-bin/tempcomp_get?$(pad 600)" "$qop")" \
    "path of 129 bytes|/tempcomp/$(pad 119)|$(login "/tempcomp/$(pad 119)" "$qop")" \
    "query of 129 bytes|/cgi-bin/tempcomp_get?$(pad 129)|$(login "/cgi-bin/tempcomp_get?$(pad 129)" "$qop")" \
    "login over 512 bytes|/tempcomp/|$long_login" \
    "login without qop|/tempcomp/|$(login /tempcomp/ '')" \
    "login with qop=auth-int|/tempcomp/|$(login /tempcomp/ ', qop=auth-int, nc=00000001, cnonce="c0ffee"')" \
    "login with qop=authx|/tempcomp/|$(login /tempcomp/ ', qop=authx, nc=00000001, cnonce="c0ffee"')"; do
  how=${t%%|*} rest=${t#*|}; target=${rest%%|*} authz=${rest#*|}
  before=$(logged)
  req "$target" -H "Authorization: $authz"
  # The server has answered; a stock error log is written before the reply is sent.
  check "$how: 403, no login challenge, nothing logged" "403 0 0" \
    "$status $(grep -ci '^WWW-Authenticate' "$run/heads") $(($(logged) - before))"
done
# Control: a wrong password within the limits is logged (so "nothing logged" above means
# something).
before=$(logged)
req /tempcomp/ --digest -u "${auth%%:*}:wrong"
i=0
until [ "$(logged)" -gt "$before" ] || [ "$i" -ge 250 ]; do i=$((i + 1)); sleep 0.02; done
check "a wrong login within the limits: 401, and logged" "401 yes" "$status $([ "$(logged)" -gt "$before" ] && echo yes)"
signed /tempcomp/ -H 'Host: tempcomp.test'
check "a configured name: served" 200 "$status"
check "the planted program did not run" "" "$(ls -A "$run/marks")"
check "refused requests: no further save" 1 "$(saves)"
# A program file that lost its execute bit: an error, never the file's bytes.
chmod 644 "$run/cgi-bin/tempcomp_get"
signed /cgi-bin/tempcomp_get
case "$status" in 403|500) echo "ok   tempcomp_get without its execute bit: an error ($status)" ;;
  *) fail "tempcomp_get without its execute bit: $status, not an error" ;; esac
check "tempcomp_get without its execute bit: not its bytes" "" "$(grep -c "$(printf '\177ELF')" "$run/body" | grep -v '^0$')"
chmod 755 "$run/cgi-bin/tempcomp_get"

# Not ours: the stock server answers as it did before the snippet.
check_text "URLs not the page's: the stock replies, unchanged" "$stock_before" "$(stock_replies)"

finish
