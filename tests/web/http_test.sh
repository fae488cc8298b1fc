#!/bin/sh
# The programs served by lighttpd with deploy/lighttpd.conf.in and deploy/50-tempcomp.conf.in,
# driven over HTTPS with curl (the generated certificate trusted with --cacert), with
# agent_sim as the agent daemon. Run inside tests/web/isolate.sh (own IPC and network
# namespaces: the web ports and 4000 are the test's own).
#
# usage: http_test.sh CASE BIN_DIR AGENT RUN_DIR [RUNNER]
#   CASE: readback set_ack nak no_answer empty_query raw_query auth header traversal tls
#         firewall host
#   RUNNER: "" runs the programs directly; /usr/bin/qemu-arm runs ARM builds.
# usage: http_test.sh installed BUILD_DIR AGENT RUN_DIR
#   installs BUILD_DIR into DESTDIR=RUN_DIR/stage and serves that staged tree with the
#   installed configuration, its paths moved under the stage.
# The cases also run against a server that is already running (--body CASE BIN RUNNER with
# the environment of tests/web/web-stack.sh).

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  --body) ;;
  -*) echo "http_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

# stage_configuration STAGE: the installed standalone configuration and snippet, their
# settings' paths moved under STAGE (the paths outside the settings blocks come from
# them); prints the standalone one's path.
stage_configuration() {
  stage=$1
  conf=$(find "$stage" -path '*/tempcomp/lighttpd.conf' | head -n 1)
  snippet=$(find "$stage" -path '*/lighttpd/conf-available/50-tempcomp.conf' | head -n 1)
  [ -n "$conf" ] && [ -n "$snippet" ] || { echo "installed configuration not found under $stage" >&2; return 1; }
  # Paths go under the stage; the server user is the caller's unless this is the real root.
  user_edit=""
  if [ "$(id -u)" -ne 0 ] || [ "$(awk '{print $1, $2, $3}' /proc/self/uid_map)" != "0 0 4294967295" ]; then
    user_edit='s#^\(var\.tempcomp_\(user\|group\) *= *\)".*"#\1""#'
  fi
  sed -i -e "/^## Settings/,/^## End of settings/s|^\(var\.tempcomp_[a-z_]* *= *\)\"/|\1\"$stage/|" \
      -e "s|^include \"/|include \"$stage/|" ${user_edit:+-e "$user_edit"} "$conf" "$snippet"
  echo "$conf"
}

if [ "${1:-}" != "--body" ]; then
  case=$1 bin=$2 agent=$3 runner=${5:-}
  . "$here/run_dir.sh"
  place_run "$4"
  stack_args=""
  if [ "$case" = installed ]; then
    stage=$run/stage
    DESTDIR=$stage "${CMAKE:-cmake}" --install "$bin" >"$run/install.log" || exit 1
    conf=$(stage_configuration "$stage") || exit 1
    bin=$(sed -n 's/^var\.tempcomp_cgi *= *"\(.*\)".*/\1/p' "$(sed -n 's/^include "\(.*\)"/\1/p' "$conf")")
    setup=$(find "$stage" -path '*/sbin/tempcomp-web-setup' | head -n 1)
    stack_args="--conf $conf --setup $setup"
  fi
  # The device's own name for the Host guard's cases.
  [ "$case" != host ] || stack_args="$stack_args --hosts Device.local"
  reply=ack
  case "$case" in
    nak) reply=nak ;;
    no_answer) reply=silent ;;
  esac
  # shellcheck disable=SC2086
  run_kept "$top/tests/web/web-stack.sh" --bin "$bin" --agent "$agent" --runner "$runner" --dir "$run" $stack_args \
    --agent-arg --divisor --agent-arg 10 --agent-arg --reply --agent-arg "$reply" \
    -- "$0" --body "$case" "$bin" "$runner"
fi
shift
case=$1 bin=$2 runner=$3
base=${TEMPCOMP_URL%/}
# The server's root: the programs are at /cgi-bin/ on it, the page may lie below it
# (/tempcomp/ under Debian's layout with the snippet).
server=$(printf '%s' "$base" | sed -E 's|^([a-z]+://[^/]*).*|\1|')
auth="$TEMPCOMP_USER:$TEMPCOMP_PASSWORD"
run=$TEMPCOMP_RUN_DIR
header='Content-Type:text/html;charset=UTF-8'
failures=0

# --- helpers

show() { printf '%s' "$1" | od -An -c | sed 's/^/      /'; }

# check WHAT EXPECTED ACTUAL: exact comparison, bytes shown on failure.
check() {
  if [ "$2" = "$3" ]; then
    printf 'ok   %s\n' "$1"
  else
    printf 'FAIL %s\n    expected:\n' "$1"; show "$2"; echo "    got:"; show "$3"
    failures=$((failures + 1))
  fi
}
# check_true WHAT COMMAND...
check_true() {
  what=$1; shift
  if "$@"; then printf 'ok   %s\n' "$what"; else printf 'FAIL %s\n' "$what"; failures=$((failures + 1)); fi
}

# http TARGET [CURL ARGS...]: sets status, ctype and body (exact bytes). The target goes
# out exactly as written (-g: no globbing; --path-as-is: dots kept).
http() {
  target=$1; shift
  case "$target" in
    /|/index.html|/app.js|/style.css) url=$base$target ;;   # the page's files
    *) url=$server$target ;;
  esac
  out=$(curl -s -g --path-as-is --cacert "$TEMPCOMP_TLS_CERT" -o "$run/body" -w '%{http_code} %{content_type}' "$@" "$url")
  status=${out%% *}
  ctype=${out#* }
  body=$(cat "$run/body"; echo x); body=${body%x}
}
# As the page does it: signed in, and (for tempcomp_set) with the page's header.
page_get() { http "$1" --digest -u "$auth" -H 'X-Requested-With: tempcomp'; }

# direct PROGRAM QUERY: the program's own output when run without the web server, with the
# environment lighttpd gives it; sets direct (the whole stdout).
direct() {
  if [ -n "$runner" ]; then
    direct=$(env -i QUERY_STRING="$2" REMOTE_ADDR=127.0.0.1 "$runner" -L /usr/arm-linux-gnueabihf "$bin/$1"; echo x)
  else
    direct=$(env -i QUERY_STRING="$2" REMOTE_ADDR=127.0.0.1 "$bin/$1"; echo x)
  fi
  direct=${direct%x}
}
# The body of a direct run: what follows the CGI header and its empty line.
direct_body() {
  direct "$1" "$2"
  case "$direct" in
    "$header"'
'*) direct=${direct#"$header"'
'}; direct=${direct#'
'} ;;
    *) echo "FAIL direct run of $1 wrote no CGI header"; failures=$((failures + 1)) ;;
  esac
}

# Lines in agent_sim's log that record a request from the web server; with RESULT: the
# save requests of the web client at 127.0.0.1 (REMOTE_ADDR) that got that answer.
web_saves() {
  if [ $# -eq 0 ]; then
    grep -c 'source="Web Browser"' "$run/agent.log"
  else
    grep -cF "source=\"Web Browser\" remote=\"127.0.0.1\" command=\"saveToFile\" result=$1 " "$run/agent.log"
  fi
}

nl='
'
# These set want: lines A B C -> "A\nB\nC\n".
lines() { want=$(printf '%s\n' "$@"; echo x); want=${want%x}; }
set_reply() { lines EMDTempComp "$1" "$2" 0; }
readback() { lines 10 "$1" "$2"; }

# --- cases

case_readback() {
  page_get /cgi-bin/tempcomp_get
  check "read-back: status" 200 "$status"
  check "read-back: Content-Type as the program writes it" 'text/html;charset=UTF-8' "$ctype"
  direct_body tempcomp_get ""
  check "read-back: body is the program's output, byte for byte" "$direct" "$body"
  check "read-back: first line is the agent's divisor" 10 "${body%%"$nl"*}"
  first=$body
  # The program takes no input: a query changes nothing.
  page_get '/cgi-bin/tempcomp_get?name=EMDTempComp&?params=99'
  check "read-back with a query: same reply" "$first" "$body"
  # HEAD runs it too; path-info and other methods are refused before it starts.
  http /cgi-bin/tempcomp_get --digest -u "$auth" -I
  check "read-back by HEAD: status" 200 "$status"
  page_get '/cgi-bin/tempcomp_get/extra?x'
  check "read-back with path-info /extra: refused" 403 "$status"
  http /cgi-bin/tempcomp_get --digest -u "$auth" -X POST --data 'params=1'
  check "read-back by POST: refused" 403 "$status"
  page_get /
  check "page: status" 200 "$status"
  check "page: Content-Type" 'text/html;charset=utf-8' "$ctype"
  check_true "page: is the temperature-compensation page" grep -q 'id="new-value"' "$run/body"
  for f in app.js:text/javascript style.css:text/css; do
    page_get "/${f%%:*}"
    check "/${f%%:*}: served as ${f#*:}" "200 ${f#*:};charset=utf-8" "$status $ctype"
  done
  # The same page where the snippet puts it on a device's own server.
  cp "$run/body" "$run/style.css"
  page_get /index.html; cp "$run/body" "$run/index.html"
  for f in index.html style.css; do
    page_get "/tempcomp/$f"
    check_true "/tempcomp/$f: the same as /$f" cmp -s "$run/body" "$run/$f"
  done
  page_get /tempcomp/
  check_true "/tempcomp/: the page" cmp -s "$run/body" "$run/index.html"
}

case_set_ack() {
  page_get '/cgi-bin/tempcomp_set?name=EMDTempComp&?params=25'
  check "set 25: status and Content-Type" '200 text/html;charset=UTF-8' "$status $ctype"
  set_reply '(ACK' 25; check "set 25: accepted" "$want" "$body"
  page_get /cgi-bin/tempcomp_get
  readback 250 25; check "set 25: read-back shows 25 and 25 * 100 / 10" "$want" "$body"
  # The page percent-encodes the value; the program decodes it.
  page_get '/cgi-bin/tempcomp_set?name=EMDTempComp&?params=%2D7'
  set_reply '(ACK' -7; check "set %2D7: accepted as -7" "$want" "$body"
  page_get /cgi-bin/tempcomp_get
  readback -70 -7; check "set -7: read-back" "$want" "$body"
  # The page sends the query's second ? as %3F (it survives a server that normalises
  # queries); the program decodes it to the same request.
  page_get '/cgi-bin/tempcomp_set?name=EMDTempComp&%3Fparams=42'
  set_reply '(ACK' 42; check "set with &%3Fparams=42: accepted as 42" "$want" "$body"
  # Each save request names the web browser and the client's address from REMOTE_ADDR.
  check "agent: three requests from the web server" 3 "$(web_saves)"
  check "agent: all saveToFile from remote 127.0.0.1, answered ACK" 3 "$(web_saves ACK)"
  check "agent: saved what the program stored" 1 "$(grep -c 'result=ACK temp_comp=25 temp_comp_scaled=250 ' "$run/agent.log")"
}

case_nak() {
  page_get '/cgi-bin/tempcomp_set?name=EMDTempComp&?params=25'
  set_reply '(NAK' 25; check "set while the agent refuses: refused" "$want" "$body"
  page_get /cgi-bin/tempcomp_get
  readback 250 25; check "refused save: the new values stay in memory" "$want" "$body"
  check "agent: the save request reached it and got NAK" 1 "$(web_saves NAK)"
}

case_no_answer() {
  t0=$(date +%s)
  page_get '/cgi-bin/tempcomp_set?name=EMDTempComp&?params=33'
  t1=$(date +%s)
  set_reply '(NAK' 33
  check "set, agent silent: no-answer line, then refused" "recvfrom()failed mib.$(printf '\r')$nl$want" "$body"
  check_true "set, agent silent: answered after the 5 s wait, within 12 s" \
    [ $((t1 - t0)) -ge 4 -a $((t1 - t0)) -le 12 ]
  page_get /cgi-bin/tempcomp_get
  readback 330 33; check "set, agent silent: values stored all the same" "$want" "$body"
  check "agent: the request reached it and got no answer" 1 "$(web_saves none)"
}

# lighttpd sets QUERY_STRING on every request, empty when the URL has no query, so the
# program's "no query" reply (QUERY_STRING unset) cannot be reached through it; what is
# reachable is the empty query.
case_empty_query() {
  direct_body tempcomp_set ""
  for target in /cgi-bin/tempcomp_set '/cgi-bin/tempcomp_set?'; do
    page_get "$target"
    check "$target: same reply as the program given an empty query" "$direct" "$body"
    lines '(ACK' 0 0; check "$target: lines 2 to 4 are (ACK, 0, 0" "$want" "${body#*"$nl"}"
  done
  check "empty query: no save request" 0 "$(web_saves)"
}

# The program decodes the query itself, so the web server must pass it as sent: each of
# these gives over HTTP the reply that the program gives when run directly.
case_raw_query() {
  for q in \
    'name=EMD%54empComp&?params=25' \
    'name=EMDTempComp%26%3Fparams=26' \
    'name=%45%4d%44%54%65%6d%70%43%6f%6d%70&?params=27' \
    'name=EMDTempComp&?params=%zz' \
    'name=%zz&?params=1' \
    'name=%4&?params=2' \
    'name=a\b&?params=3' \
    'name=%5c%5C&?params=4' \
    'name=%3c%3E&?params=5' \
    'name=%00x&?params=6' \
    'name=a+b%20c&?params=7' \
    'name=EMDTempComp&?params=%2B007' \
    'name=EMDTempComp&?params=99999999999' \
    'name=EMDTempComp&?params=12abc&x=%zz' \
    'name=emdtempcomp&?params=25' \
    'name=Foo&?params=-7' \
    'name=EMDTempComp&params=25' \
    'NAME=EMDTempComp&?params=25'
  do
    page_get "/cgi-bin/tempcomp_set?$q"
    direct_body tempcomp_set "$q"
    check "query $q: same reply over HTTP as run directly" "$direct" "$body"
  done
  # The escaped name is the setting itself: stored and saved like the plain one.
  page_get '/cgi-bin/tempcomp_set?name=EMD%54empComp&?params=41'
  set_reply '(ACK' 41; check "escaped name: handled as EMDTempComp" "$want" "$body"
  page_get /cgi-bin/tempcomp_get
  readback 410 41; check "escaped name: stored" "$want" "$body"
}

# Everything needs a user of the users file, by digest: without credentials, with wrong
# ones, or with the right ones sent in clear (basic), nothing is served and nothing changes.
case_auth() {
  direct_body tempcomp_get ""; before=$direct
  set='name=EMDTempComp&?params=5'
  for target in / /index.html /app.js /style.css /cgi-bin/tempcomp_get "/cgi-bin/tempcomp_set?$set" \
      "/cgi-bin/tempcomp_%73et?$set" "//cgi-bin//tempcomp_set?$set" "/cgi-bin/./tempcomp_set?$set" \
      "/x/../cgi-bin/tempcomp_set?$set" "/CGI-BIN/../cgi-bin/tempcomp_set?$set"; do
    http "$target" -H 'X-Requested-With: tempcomp'
    check "no credentials: $target refused" 401 "$status"
  done
  http "/cgi-bin/tempcomp_set?$set" -H 'X-Requested-With: tempcomp' --digest -u "$TEMPCOMP_USER:wrong"
  check "wrong password: refused" 401 "$status"
  http "/cgi-bin/tempcomp_set?$set" -H 'X-Requested-With: tempcomp' --digest -u "nobody:$TEMPCOMP_PASSWORD"
  check "unknown user: refused" 401 "$status"
  http "/cgi-bin/tempcomp_set?$set" -H 'X-Requested-With: tempcomp' --basic -u "$auth"
  check "right password in clear (basic): refused" 401 "$status"
  check_true "401 asks for digest login, realm tempcomp" \
    sh -c "curl -s --cacert '$TEMPCOMP_TLS_CERT' -o /dev/null -D - '$base/' | grep -qi '^WWW-Authenticate: Digest realm=\"tempcomp\"'"
  direct_body tempcomp_get ""
  check "refused requests changed nothing" "$before" "$direct"
  check "refused requests sent no save request" 0 "$(web_saves)"
  page_get "/cgi-bin/tempcomp_set?$set"
  set_reply '(ACK' 5; check "signed in with the page's header: accepted" "$want" "$body"
}

# A setting request without the page's header is refused, however the path is spelled,
# signed in or not, and before any login prompt.
case_header() {
  direct_body tempcomp_get ""; before=$direct
  set='name=EMDTempComp&?params=6'
  for target in "/cgi-bin/tempcomp_set?$set" "/cgi-bin/tempcomp_%73et?$set" "/cgi-bin/%74empcomp_set?$set" \
      "//cgi-bin//tempcomp_set?$set" "/cgi-bin/./tempcomp_set?$set" "/x/../cgi-bin/tempcomp_set?$set" \
      "/cgi-bin/tempcomp_get/../tempcomp_set?$set" "/cgi-bin/tempcomp_get%2f..%2ftempcomp_set?$set" \
      "/cgi-bin/tempcomp_set/extra?$set"; do
    http "$target" --digest -u "$auth"
    check "signed in, no header: $target refused" 403 "$status"
  done
  http "/cgi-bin/tempcomp_set?$set" --digest -u "$auth" -H 'X-Requested-With: XMLHttpRequest'
  check "another header value: refused" 403 "$status"
  http "/cgi-bin/tempcomp_set?$set" --digest -u "$auth" -H 'X-Requested-With: tempcomp2'
  check "a longer header value: refused" 403 "$status"
  http "/cgi-bin/tempcomp_set?$set"
  check "no credentials, no header: 403, not a login prompt" 403 "$status"
  direct_body tempcomp_get ""
  check "refused requests changed nothing" "$before" "$direct"
  check "refused requests sent no save request" 0 "$(web_saves)"
  # The read-back changes nothing and needs no header.
  http /cgi-bin/tempcomp_get --digest -u "$auth"
  check "tempcomp_get needs no header" 200 "$status"
  page_get "/cgi-bin/tempcomp_set?$set"
  set_reply '(ACK' 6; check "with the header: accepted" "$want" "$body"
}

# No request reaches a file outside the page's folder and the two programs: not the
# source tree next to www/, not the users file, not /etc, not another program in the
# programs' folder (agent_sim lies there), plain or encoded.
case_traversal() {
  users=$run/users
  for target in \
      /../README.md /../deploy/lighttpd.conf.in /../../../../../../../../etc/passwd \
      "/../../../../../../../..$users" "/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e$users" \
      /%2e%2e/README.md /%2E%2E/README.md /.%2e/README.md /%2e./README.md /..%2fREADME.md \
      /%2e%2e%2fREADME.md /..%5cREADME.md '/..\README.md' /%252e%252e/README.md \
      /cgi-bin/../README.md /cgi-bin/%2e%2e/README.md /cgi-bin/..%2f..%2fREADME.md \
      /cgi-bin/tempcomp_get/../../README.md /cgi-bin/tempcomp_get/%2e%2e/%2e%2e/README.md \
      /cgi-bin/agent_sim /cgi-bin/tempcomp_get/../agent_sim /cgi-bin/tempcomp_get%2f..%2fagent_sim \
      /cgi-bin/%2e%2e/bin/agent_sim /cgi-bin/ /cgi-bin /cgi-bin/tempcomp_get/.. \
      "/cgi-bin/../../../../../../../..$bin/agent_sim" "/cgi-bin/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e$bin/agent_sim" \
      /../../../../../../../../bin/sh "/cgi-bin/tempcomp_get/../../../../../../../../bin/sh"; do
    http "$target" --digest -u "$auth" -H 'X-Requested-With: tempcomp'
    case "$status" in
      400|403|404) ok=1 ;;
      *) ok=0 ;;
    esac
    if grep -qF -e 'root:x:' -e 'tempcomp:' -e 'agent_sim: ' -e '# tempcomp' -e 'server.modules' "$run/body" ||
       grep -q "$(printf 'ELF')" "$run/body"; then ok=0; fi
    check "outside the served folders: $target refused ($status)" 1 "$ok"
  done
}

# The transport: TLS 1.2 and later only, HSTS on the https replies, and a plain port that
# redirects every request of an allowed Host to the same target on https, with no login
# challenge, no content and no program run.
case_tls() {
  hp=${TEMPCOMP_URL#https://*:}; hp=${hp%%/*}
  plain=${TEMPCOMP_HTTP_URL%/}
  for v in 1.2 1.3; do
    check_true "TLS $v: handshake" sh -c "openssl s_client -connect 127.0.0.1:$hp -tls${v%.*}_${v#*.} \
      -CAfile '$TEMPCOMP_TLS_CERT' -verify_return_error </dev/null >/dev/null 2>&1"
  done
  for v in tls1 tls1_1; do
    check_true "$v (older than 1.2): refused" sh -c "! openssl s_client -connect 127.0.0.1:$hp -$v \
      -cipher DEFAULT@SECLEVEL=0 </dev/null >/dev/null 2>&1"
  done
  check_true "the certificate names 127.0.0.1 and localhost" sh -c \
    "openssl x509 -in '$TEMPCOMP_TLS_CERT' -noout -ext subjectAltName | grep -q 'DNS:localhost.*IP Address:127.0.0.1'"
  for target in / /cgi-bin/tempcomp_get; do
    for creds in "" "--digest -u $auth"; do
      # shellcheck disable=SC2086
      curl -s --cacert "$TEMPCOMP_TLS_CERT" -o /dev/null -D "$run/head" $creds "$base$target"
      check_true "https $target ${creds:+signed in}: HSTS" grep -qi '^Strict-Transport-Security: max-age=[1-9]' "$run/head"
    done
  done
  set='name=EMDTempComp&?params=8'
  for req in "GET /" "GET /cgi-bin/tempcomp_get" "GET /cgi-bin/tempcomp_set?$set" "POST /cgi-bin/tempcomp_set?$set" \
      "HEAD /index.html" "GET /cgi-bin/tempcomp_get_test" "GET /nowhere?a=%zz"; do
    method=${req%% *} target=${req#* }
    how="-X $method"
    case "$method" in
      POST) how="$how --data-binary x" ;;   # without a body the core answers 411 first
      HEAD) how=-I ;;                       # -X HEAD would wait for a body
    esac
    # shellcheck disable=SC2086
    out=$(curl -s -g --path-as-is -o "$run/body" -D "$run/head" -w '%{http_code} %{redirect_url}' \
      $how --digest -u "$auth" -H 'X-Requested-With: tempcomp' "$plain$target")
    # Newer lighttpd (Debian 13's) answers a POST with 308, the permanent redirect that keeps the method.
    [ "$method" != POST ] || out=$(echo "$out" | sed 's/^308 /301 /')
    check "plain $req: redirected to the same target on https" "301 https://127.0.0.1:$hp$target" "$out"
    [ "$method" = HEAD ] || check "plain $req: no content" 0 "$(wc -c <"$run/body")"
    check_true "plain $req: no login challenge, no HSTS" sh -c "! grep -qi -e '^WWW-Authenticate' -e '^Strict-Transport' '$run/head'"
  done
  for h in localhost:8080 '[::1]:8080' 10.0.0.7; do
    out=$(curl -s -o /dev/null -D "$run/head" -H "Host: $h" "$plain/")
    check "plain, Host $h: redirected to that host's https port" "https://${h%:8080}:$hp/" \
      "$(sed -n 's/^Location: \(.*\)\r$/\1/p' "$run/head")"
  done
  out=$(curl -s -o /dev/null -D "$run/head" -w '%{http_code} %{redirect_url}' -H 'Host: evil.example' "$plain/")
  check "plain, another Host: refused, not redirected" "403 " "$out"
  check "refused and redirected requests sent no save request" 0 "$(web_saves)"
}

# deploy/tempcomp.nft.in caps the connections of one client address: once it has completed a
# handshake, with 12 held open, the 13th is reset before lighttpd sees it; once they close,
# the client is served again.
case_firewall() {
  hp=${TEMPCOMP_URL#https://*:}; hp=${hp%%/*}
  sed "s/^define tempcomp_web_ports = .*/define tempcomp_web_ports = { $hp }/" "$top/deploy/tempcomp.nft.in" >"$run/tempcomp.nft"
  check_true "the rule loads" nft -f "$run/tempcomp.nft"
  established() { ss -Htn state established "( dport = :$hp )" | wc -l; }
  http /
  check "a first request: the login prompt" 401 "$status"
  # 12 TLS sessions that wait for input from a fifo; closing its writer ends them all.
  rm -f "$run/hold"; mkfifo "$run/hold"
  i=0
  while [ "$i" -lt 12 ]; do
    openssl s_client -connect "127.0.0.1:$hp" -quiet -no_ign_eof <"$run/hold" >/dev/null 2>&1 &
    i=$((i + 1))
  done
  exec 3>"$run/hold"
  i=0
  until [ "$(established)" -ge 12 ] || [ "$i" -ge 200 ]; do i=$((i + 1)); sleep 0.05; done
  check "12 connections from 127.0.0.1 held open" 12 "$(established)"
  code=$(curl -s --cacert "$TEMPCOMP_TLS_CERT" -o /dev/null -w '%{http_code}' "$base/"); rc=$?
  check "the 13th: reset, no HTTP answer" "7 000" "$rc $code"
  exec 3>&-
  wait
  i=0
  until [ "$(established)" -eq 0 ] || [ "$i" -ge 200 ]; do i=$((i + 1)); sleep 0.05; done
  http /
  check "after they closed: served again (login prompt)" 401 "$status"
}

# Only the device's own names reach anything: an IP literal, localhost, or a name of
# TEMPCOMP_HOSTS (here Device.local), in any case, with or without a port. Any other Host
# (a DNS-rebinding page's) gets 403: no login challenge, no program.
case_host() {
  hp=${TEMPCOMP_URL#https://*:}; hp=${hp%%/*}
  set='name=EMDTempComp&?params=9'
  for row in "127.0.0.1:$hp 200" "localhost 200" "LocalHost:$hp 200" "device.local 200" "DEVICE.LOCAL:$hp 200" \
      "[::1]:$hp 200" "10.0.0.7 200" "[fe80::1] 200" \
      "deviceXlocal 403" "device.local.evil.example 403" "evil.example 403" "xdevice.local 403" \
      "localhost.evil.example 403" "127.0.0.1.evil.example 403" "evil.example:$hp 403" "127.0.0.1x 403"; do
    h=${row% *} want=${row##* }
    for target in /cgi-bin/tempcomp_get "/cgi-bin/tempcomp_set?$set" /; do
      out=$(curl -s -g --cacert "$TEMPCOMP_TLS_CERT" -o /dev/null -D "$run/head" -w '%{http_code}' -H "Host: $h" \
        --digest -u "$auth" -H 'X-Requested-With: tempcomp' "$base$target")
      if [ "$want" != 200 ] && grep -qi '^WWW-Authenticate' "$run/head"; then out="$out with a login challenge"; fi
      check "Host $h, $target" "$want" "$out"
    done
  done
  check "agent: only the allowed Hosts' settings saved" 8 "$(web_saves ACK)"
}

# What `cmake --install` puts in place works as it stands: the page, the programs, the
# configuration (its own paths, the settings' defaults).
case_installed() {
  page_get /
  check "installed page: served" 200 "$status"
  cmp -s "$run/body" "$top/www/index.html"
  check "installed page: is www/index.html" 0 $?
  http /cgi-bin/tempcomp_set
  check "installed: setting request without the page's header refused" 403 "$status"
  http /
  check "installed: login required" 401 "$status"
  # Staged by DESTDIR: nothing went outside the stage, whatever the install folders.
  check "installed: every file under the stage" "" \
    "$(sed -n 's/^-- [A-Za-z-]*: //p' "$run/install.log" | grep -v "^$run/stage/")"
  check_true "installed: the programs, the page, both configurations and the set-up command" sh -c \
    "for f in cgi-bin/tempcomp_get cgi-bin/tempcomp_set www/index.html tempcomp/lighttpd.conf \
       lighttpd/conf-available/50-tempcomp.conf sbin/tempcomp-web-setup; do
       grep -q \"^-- [A-Za-z-]*: $run/stage/.*/\$f\$\" '$run/install.log' || exit 1; done"
  # As built for a device: logs to syslog unless the build was told otherwise.
  conf=$(find "$run/stage" -path '*/tempcomp/lighttpd.conf' | head -n 1)
  check "installed: logs to syslog" 'var.tempcomp_log_syslog = "enable"' \
    "$(grep '^var\.tempcomp_log_syslog' "$conf")"
  case_set_ack
}

"case_$case"
echo "$case: $failures failed"
[ "$failures" -eq 0 ]
