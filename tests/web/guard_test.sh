#!/bin/sh
# What the web layer refuses: attacks on the standalone server that tests/web/web-stack.sh
# starts (HTTPS, the plain port that only redirects), one case per kind of attack, each
# also showing that the legitimate request still works. Run inside the web tests'
# namespace launcher (own IPC and network namespaces: the ports and port 4000 are the
# test's own; nftables rules loaded here stay in this namespace).
#
# usage: guard_test.sh CASE BIN_DIR AGENT RUN_DIR
#   CASE: folder plant tls redirect replay user headers methods host limits firewall logs slow logfile
#         programs logbudget
# usage: guard_test.sh --body CASE SCRATCH_DIR [BIN_DIR]
#   against a server that is already running, described by TEMPCOMP_URL, TEMPCOMP_HTTP_URL,
#   TEMPCOMP_USER, TEMPCOMP_PASSWORD, TEMPCOMP_RUN_DIR and TEMPCOMP_TLS_CERT, and
#   TEMPCOMP_HOSTS (the names it answers to besides IP literals and localhost).

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  --body|--devlog) ;;
  -*) echo "guard_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

# plant DIR MARKS: extra files beside the two programs, as left by a build, an update or a
# hand edit. Each executable leaves a file in MARKS and a marker in its reply when it runs.
plant() {
  for name in tempcomp_get_test tempcomp_set_test tempcomp_get.old tempcomp_set.bak tempcomp_getx; do
    printf '#!/bin/sh\n: >"%s/%s"\nprintf "Content-Type: text/plain\\n\\nPLANTED %s\\n"\n' \
      "$2" "$name" "$name" >"$1/$name"
    chmod 755 "$1/$name"
  done
  printf 'PLANTED tempcomp_set.conf secret=1\n' >"$1/tempcomp_set.conf"
  chmod 644 "$1/tempcomp_set.conf"
}

# --devlog SCRATCH SINK COMMAND...: COMMAND in a mount namespace of its own whose /dev/log
# is the syslog stand-in SINK's, which copies every message to SCRATCH/syslog.txt. /dev
# there is a small tmpfs holding the usual device nodes (bound from the real /dev), so
# nothing is made in the machine's /dev.
# firewall_listing: the loaded table in the form of tests/web/firewall-expected.txt: each
# set on one line, each chain's name and hook, then its rules, counters left out, the
# ports (http_port, https_port) as HTTP and HTTPS.
firewall_listing() {
  nft list table inet tempcomp | sed -e 's/^[[:space:]]*//' -e 's/\(^\| \)counter packets [0-9]* bytes [0-9]*/\1counter/' \
    -e "s/{ $http_port, $https_port }/{ HTTP, HTTPS }/g" -e "s/{ $https_port, $http_port }/{ HTTP, HTTPS }/g" |
  awk '/^set / { name = $2; line = "set " name ":"; sep = " "; next }
       /^chain / { chain = $2; print "chain " chain; next }
       /^}/ { if (line != "") print line; line = ""; next }
       line != "" && NF { line = line sep $0; sep = "; "; next }
       chain != "" && /^type / { print "hook: " $0; next }
       chain != "" && NF { print "rule: " $0 }'
}
# --firewall-listing RULES: RULES (deploy/tempcomp.nft.in) loaded into a network namespace of
# its own, listed as above: what tests/web/firewall-expected.txt holds when the rule changes.
#   sh tests/web/guard_test.sh --firewall-listing deploy/tempcomp.nft.in
if [ "${1:-}" = "--firewall-listing" ]; then
  http_port=8080 https_port=8443
  sed -e "s/@TEMPCOMP_HTTPS_PORT@/$https_port/g" -e "s/@TEMPCOMP_HTTP_PORT@/$http_port/g" "$2" |
    unshare --map-root-user --net sh -c "nft -f - && $(command -v sh) '$0' --firewall-listing-here" ||
    exit 1
  exit 0
fi
if [ "${1:-}" = "--firewall-listing-here" ]; then
  http_port=8080 https_port=8443
  firewall_listing
  exit 0
fi

if [ "${1:-}" = "--devlog" ]; then
  s=$2 sink=$3; shift 3
  mkdir -p "$s/hostdev"
  mount --rbind /dev "$s/hostdev" && mount -t tmpfs -o mode=755,size=256k devlog /dev || exit 1
  for n in null zero full random urandom tty; do
    [ -e "$s/hostdev/$n" ] || continue
    : >"/dev/$n" && mount --bind "$s/hostdev/$n" "/dev/$n" || exit 1
  done
  ln -s /proc/self/fd /dev/fd; ln -s fd/0 /dev/stdin; ln -s fd/1 /dev/stdout; ln -s fd/2 /dev/stderr
  mkdir /dev/shm /dev/pts && mount -t tmpfs -o mode=1777,size=1m shm /dev/shm || exit 1
  umount -l "$s/hostdev"
  "$sink" /dev/log "$s/syslog.txt" >"$s/sink.out" 2>&1 &
  i=0
  until grep -q '^ready$' "$s/sink.out" 2>/dev/null; do
    if ! kill -0 $! 2>/dev/null || [ "$i" -ge 250 ]; then echo "the syslog stand-in did not start" >&2; cat "$s/sink.out" >&2; exit 1; fi
    i=$((i + 1)); sleep 0.02
  done
  sink_pid=$!
  "$@"
  rc=$?
  kill "$sink_pid"; wait "$sink_pid" 2>/dev/null
  exit "$rc"
fi

if [ "${1:-}" != "--body" ]; then
  case=$1 bin=$2 agent=$3
  . "$here/run_dir.sh"
  place_run "$4"
  mkdir -p "$run/scratch"
  stack_bin=$bin
  agent_args="--agent-arg --divisor --agent-arg 10"
  case "$case" in
    plant)
      # The planted programs may run as the server's user: MARKS is writable for anyone.
      mkdir -p "$run/programs" "$run/scratch/marks"; chmod 1777 "$run/scratch/marks"
      cp "$bin/tempcomp_get" "$bin/tempcomp_set" "$run/programs/"
      plant "$run/programs" "$run/scratch/marks"
      stack_bin=$run/programs ;;
    # The read-back program dumps its environment here; in the log cases, it also writes
    # a line to its standard error.
    programs|logs|logfile)
      mkdir -p "$run/programs"
      printf '#!/bin/sh\necho "tempcomp_get stderr line" >&2\nprintf "Content-Type: text/plain\\n\\n"\nenv\n' \
        >"$run/programs/tempcomp_get"
      cp "$bin/tempcomp_set" "$run/programs/"
      chmod 755 "$run/programs/tempcomp_get"
      stack_bin=$run/programs ;;
    # Ports other than the defaults: the rule must follow them.
    firewall) agent_args="$agent_args --port 9443 --http-port 9080" ;;
    # Each save is answered after 2 s, so the setting program lives long enough to be seen.
    user) agent_args="$agent_args --agent-arg --delay-ms --agent-arg 2000" ;;
  esac
  # A name the device answers to besides IP literals and localhost.
  TEMPCOMP_HOSTS=tempcomp.test
  export TEMPCOMP_HOSTS
  # The log cases: the device's default, syslog, with a stand-in that counts what arrives.
  set --
  case "$case" in
    logs)
      TEMPCOMP_LOG_SYSLOG=enable; export TEMPCOMP_LOG_SYSLOG
      set -- unshare --mount "$0" --devlog "$run/scratch" "$bin/log_sink" ;;
  esac
  # shellcheck disable=SC2086
  run_kept "$@" "$top/tests/web/web-stack.sh" --bin "$stack_bin" --agent "$agent" --dir "$run/stack" $agent_args \
    --hosts "$TEMPCOMP_HOSTS" \
    -- "$0" --body "$case" "$run/scratch" "$bin"
fi
shift
case=$1 s=$2 bin_dir=${3:-}
mkdir -p "$s"
cert=$TEMPCOMP_TLS_CERT
auth="$TEMPCOMP_USER:$TEMPCOMP_PASSWORD"
run=$TEMPCOMP_RUN_DIR
# https://HOST:PORT and http://HOST:PORT; the page is at the root of the standalone server.
origin=$(printf '%s' "$TEMPCOMP_URL" | sed -E 's|^(https://[^/]+).*|\1|')
plain=$(printf '%s' "$TEMPCOMP_HTTP_URL" | sed -E 's|^(http://[^/]+).*|\1|')
https_port=${origin##*:}
http_port=${plain##*:}
set_query='name=EMDTempComp&%3Fparams='
failures=0
nl='
'

# --- helpers

show() { printf '%s' "$1" | od -An -c | sed 's/^/      /'; }
fail() { printf 'FAIL %s\n' "$1"; failures=$((failures + 1)); }
pass() { printf 'ok   %s\n' "$1"; }
# check WHAT EXPECTED ACTUAL: exact comparison, bytes shown on failure.
check() {
  if [ "$2" = "$3" ]; then pass "$1"; else
    printf 'FAIL %s\n    expected:\n' "$1"; show "$2"; echo "    got:"; show "$3"
    failures=$((failures + 1))
  fi
}
# check_in WHAT "A B C" ACTUAL: ACTUAL is one of the words.
check_in() {
  case " $2 " in
    *" $3 "*) pass "$1 ($3)" ;;
    *) fail "$1: got '$3', wanted one of: $2"; show_reply ;;
  esac
}
check_true() {
  what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
# The last reply's header block and the start of its body.
show_reply() {
  sed 's/^/      < /' "$s/head" 2>/dev/null
  head -c 300 "$s/body" 2>/dev/null | od -An -c | sed 's/^/      /'
}

# req URL [CURL ARGS...]: sets status; $s/body holds the body, $s/heads every header
# block received (a digest login has two), $s/head the last one, without CR.
# --cacert: the server's own certificate is the only one trusted (never -k).
req() {
  url=$1; shift
  : >"$s/body"; : >"$s/heads"
  status=$(curl -s -g --path-as-is --cacert "$cert" -o "$s/body" -D "$s/heads" -w '%{http_code}' \
    --max-time 20 "$@" "$url")
  tr -d '\r' <"$s/heads" | awk '/^HTTP\//{b=""} {b=b $0 "\n"} END{printf "%s", b}' >"$s/head"
}
# hdr NAME: the values of header NAME in the last reply, one a line.
hdr() { grep -i "^$1:" "$s/head" | sed 's/^[^:]*: *//'; }
# hdr_count NAME [FILE]: how many NAME header lines (default: the last reply).
hdr_count() { tr -d '\r' <"${2:-$s/head}" | grep -ci "^$1:"; }
# Signed in, with the page's header, as the page sends it.
page() { target=$1; shift; req "$origin$target" --digest -u "$auth" -H 'X-Requested-With: tempcomp' "$@"; }

# Save requests the web server's programs sent to the agent.
saves() { grep -c 'command="saveToFile"' "$run/agent.log"; }
# The value as the read-back program reports it (its three lines).
value() {
  curl -s --cacert "$cert" --digest -u "$auth" "$origin/cgi-bin/tempcomp_get"
}
set_value() {
  page "/cgi-bin/tempcomp_set?$set_query$1"
  case "$(cat "$s/body")" in
    *"(ACK"*) return 0 ;;
    *) fail "setting $1 through the page's request: not accepted ($status)"; show_reply; return 1 ;;
  esac
}

# The lighttpd process of this test: the one in this network namespace (the process ids are
# the host's, other tests run their own lighttpd).
our_pids() {
  mine=$(readlink /proc/self/ns/net)
  for f in $(grep -lx "$1" /proc/[0-9]*/comm 2>/dev/null); do
    d=${f%/comm}
    [ "$(readlink "$d/ns/net" 2>/dev/null)" = "$mine" ] && echo "${d#/proc/}"
  done
}
# The configuration file the running lighttpd was started with (its -f argument).
lighttpd_conf() {
  for p in $(our_pids lighttpd); do
    tr '\0' '\n' <"/proc/$p/cmdline" | sed -n '/^-f$/{n;p;q}'
    return
  done
}
# The effective configuration (includes and variables resolved), as lighttpd reads it.
# lighttpd 1.4.69's -p aborts (heap corruption in its printer) at some lengths of what it
# prints, its working folder among them: another folder then.
effective_conf() {
  c=$(lighttpd_conf)
  for d in / /tmp "$s"; do
    out=$(cd "$d" && /usr/sbin/lighttpd -p -f "$c" 2>&1) && break
  done
  printf '%s\n' "$out"
}
# The folder lighttpd maps /cgi-bin/tempcomp_get into.
served_dir() {
  p=$(effective_conf | sed -n 's|.*"/cgi-bin/tempcomp_get" *=> *"\(.*\)/tempcomp_get".*|\1|p' | head -n 1)
  [ -n "$p" ] && echo "$p"
}
# Uid: line of a process: real, effective, saved, filesystem.
uids_of() { sed -n 's/^Uid:[[:space:]]*//p' "/proc/$1/status" | tr -s '\t ' ' '; }
gids_of() { sed -n 's/^Gid:[[:space:]]*//p' "/proc/$1/status" | tr -s '\t ' ' '; }

# raw PORT BYTES: sends BYTES on a plain TCP connection and reads the reply's status line
# and headers (until the empty line), without CR; sets raw_reply.
raw() {
  raw_reply=$(bash -c '
    exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf "%s" "$2" >&3
    while IFS= read -r -t 10 line <&3; do
      line=${line%$'"'"'\r'"'"'}
      [ -z "$line" ] && break
      printf "%s\n" "$line"
    done' raw "$1" "$2")
}

# --- cases

# The folder the server maps the programs from holds the two programs and nothing else,
# also when it is started on a build's bin folder (which holds agent_sim).
case_folder() {
  dir=$(served_dir)
  if [ -z "$dir" ]; then fail "no alias for /cgi-bin/tempcomp_get in the effective configuration"; return; fi
  check "served programs' folder $dir holds only the two programs" \
    "tempcomp_get${nl}tempcomp_set" "$(ls -A "$dir")"
  for target in /cgi-bin/agent_sim /cgi-bin/tempcomp_get/../agent_sim /cgi-bin/; do
    page "$target"
    check_in "$target refused" "403 404" "$status"
  done
  page /cgi-bin/tempcomp_get
  check "read-back still served" "200 10${nl}0${nl}0" "$status $(cat "$s/body")"
}

# Planted files beside the programs neither run nor are sent: no prefix match, no backup,
# no path-info.
case_plant() {
  marks=$s/marks
  mkdir -p "$marks"; chmod 1777 "$marks"
  dir=$(served_dir)
  if [ -z "$dir" ]; then fail "no alias for /cgi-bin/tempcomp_get in the effective configuration"; return; fi
  # web-stack.sh may serve a copy of the folder it was given: plant there as well.
  [ -e "$dir/tempcomp_get_test" ] || plant "$dir" "$marks"
  for target in \
      /cgi-bin/tempcomp_get_test "/cgi-bin/tempcomp_set_test?${set_query}5" /cgi-bin/tempcomp_get.old \
      "/cgi-bin/tempcomp_set.bak?${set_query}5" /cgi-bin/tempcomp_getx /cgi-bin/tempcomp_set.conf \
      /cgi-bin/tempcomp_get%2eold /cgi-bin/tempcomp_get_test/x /cgi-bin/tempcomp_set.conf/ \
      /cgi-bin/tempcomp_get/extra "/cgi-bin/tempcomp_set/extra?${set_query}5" /cgi-bin/tempcomp_get/ \
      "/cgi-bin/tempcomp_set/?${set_query}5" /cgi-bin/tempcomp_get/tempcomp_get; do
    page "$target"
    check_in "$target refused" "403 404" "$status"
    if grep -q -e PLANTED -e '^10$' "$s/body" || grep -q "$(printf '\177ELF')" "$s/body"; then
      fail "$target: the body is a planted file's or a program's"; show_reply
    fi
  done
  check "no planted program ran (marks left)" "" "$(ls -A "$marks")"
  check "no save request" 0 "$(saves)"
  page /cgi-bin/tempcomp_get
  check "the read-back program still runs" "200 10${nl}0${nl}0" "$status $(cat "$s/body")"
  set_value 5 && check "the setting program still runs: one save" 1 "$(saves)"
}

# TLS: the generated certificate verifies, TLS 1.0 and 1.1 are refused, 1.2 and 1.3 work.
case_tls() {
  page /
  check "page over https, verified against TEMPCOMP_TLS_CERT" 200 "$status"
  # Control: another certificate does not verify, so the check above means something.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$s/other.key" -out "$s/other.pem" 2>/dev/null
  curl -s -o /dev/null --cacert "$s/other.pem" "$origin/"
  check "control: a certificate other than the server's is not trusted (curl exit 60)" 60 $?

  for v in 1.2 1.3; do
    req "$origin/" --digest -u "$auth" --tlsv"$v" --tls-max "$v"
    check "TLS $v only: signed-in page" 200 "$status"
  done
  curl -s -o /dev/null --cacert "$cert" --tls-max 1.1 "$origin/"
  rc=$?
  check_true "curl --tls-max 1.1: no connection (curl exit $rc)" [ "$rc" -ne 0 ]

  # curl's own library may refuse old versions by itself; openssl at security level 0
  # offers them, and a control server shows that it can connect with them.
  openssl_tls() {  # PORT VERSION-OPTION: the protocol the handshake agreed on, or nothing
    openssl s_client -brief -connect "127.0.0.1:$1" "$2" -cipher 'DEFAULT:@SECLEVEL=0' </dev/null 2>&1 |
      sed -n 's/^Protocol version: *\(TLSv[0-9.]*\).*/\1/p'
  }
  for v in tls1:TLSv1 tls1_1:TLSv1.1 tls1_2:TLSv1.2 tls1_3:TLSv1.3; do
    opt=-${v%%:*} name=${v#*:}
    got=$(openssl_tls "$https_port" "$opt")
    case "$name" in
      TLSv1|TLSv1.1) check "$name offered: handshake refused" "" "$got" ;;
      *) check "$name offered: handshake agreed on it" "$name" "$got" ;;
    esac
  done
  # TLS 1.2: every suite the client library knows, offered alone. The server takes only
  # AEAD suites with a full-length tag (GCM, ChaCha20-Poly1305): no CBC, no CCM8.
  taken=""
  for c in $(openssl ciphers -v 'ALL:COMPLEMENTOFALL:@SECLEVEL=0' | awk '$2 == "TLSv1.2" { print $1 }'); do
    got=$(openssl s_client -brief -connect "127.0.0.1:$https_port" -tls1_2 -cipher "$c:@SECLEVEL=0" </dev/null 2>&1 |
      sed -n 's/^Ciphersuite: *//p')
    [ -n "$got" ] && taken="$taken $got"
  done
  check_true "TLS 1.2: some suite agreed on ($taken)" [ -n "$taken" ]
  check "TLS 1.2: only AEAD suites with a full-length tag" "" \
    "$(printf '%s\n' $taken | grep -v -E -e '-(AES(128|256)-GCM-SHA(256|384)|CHACHA20-POLY1305)$')"
  for c in TLS_AES_128_CCM_8_SHA256 TLS_AES_128_CCM_SHA256; do
    got=$(openssl s_client -brief -connect "127.0.0.1:$https_port" -tls1_3 -ciphersuites "$c" </dev/null 2>&1 |
      sed -n 's/^Ciphersuite: *//p')
    check "TLS 1.3 offering only $c: no handshake" "" "$got"
  done
  for v in tls1:TLSv1 tls1_1:TLSv1.1; do
    opt=-${v%%:*} name=${v#*:}
    ctl_port=$((https_port + 1000))
    openssl s_server -quiet -accept "$ctl_port" -naccept 1 "$opt" -cipher 'DEFAULT:@SECLEVEL=0' \
      -cert "$s/other.pem" -key "$s/other.key" >/dev/null 2>&1 &
    spid=$!
    i=0
    until ss -Hltn "sport = :$ctl_port" | grep -q . || [ "$i" -ge 200 ]; do i=$((i + 1)); sleep 0.02; done
    check "control: the client does connect with $name to a server that allows it" "$name" \
      "$(openssl_tls "$ctl_port" "$opt")"
    kill "$spid" 2>/dev/null; wait "$spid" 2>/dev/null
  done
}

# The plain port sends every request for an allowed Host to https: a redirect with no
# login challenge and no content, and no program starts.
case_redirect() {
  before=$(value)
  for host in "127.0.0.1:$http_port" "localhost:$http_port" localhost; do
    h=${host%:*}
    for t in "GET /" "GET /index.html" "GET /app.js" "GET /cgi-bin/tempcomp_get" \
        "GET /cgi-bin/tempcomp_set?${set_query}7" "POST /cgi-bin/tempcomp_set?${set_query}7" "GET /nosuch"; do
      method=${t%% *} target=${t#* }
      set -- -H "Host: $host" -H 'X-Requested-With: tempcomp'
      [ "$method" = POST ] && set -- "$@" --data 'name=EMDTempComp&?params=7'
      req "$plain$target" "$@"
      what="plain $method $target, Host $host"
      check_in "$what: redirect" "301 302 307 308" "$status"
      loc=$(hdr Location)
      case "$loc" in
        "https://$h:$https_port/"*) pass "$what: to https://$h:$https_port/" ;;
        *) fail "$what: Location '$loc' is not on https://$h:$https_port/" ;;
      esac
      check "$what: no login challenge" 0 "$(hdr_count WWW-Authenticate "$s/heads")"
      check "$what: no content" 0 "$(wc -c <"$s/body" | tr -d ' ')"
    done
  done
  check "plain port: no save request" 0 "$(saves)"
  check "plain port: value unchanged" "$before" "$(value)"
}

# A signed-in setting request, captured as the bytes it had on the wire, sent again to the
# plain port: it gets the redirect and reaches no program. (Over TLS a passive observer
# sees no bytes to replay.) A login with a nonce the client made up is refused.
case_replay() {
  curl -s -v --http1.1 --cacert "$cert" --digest -u "$auth" -H 'X-Requested-With: tempcomp' \
    -o "$s/body" "$origin/cgi-bin/tempcomp_set?${set_query}11" 2>"$s/trace"
  check_true "captured request: accepted (ACK)" grep -q '(ACK' "$s/body"
  # curl -v shows each request as "> " lines; the second one carries the login.
  captured=$(awk '/^> /{sub(/^> /,""); sub(/\r$/,""); if ($0 == "") next; if ($0 ~ /^[A-Z]+ \//) b=""; b=b $0 "\r\n"} END{printf "%s\r\nx", b}' "$s/trace")
  captured=${captured%x}
  case "$captured" in
    *"Authorization: Digest "*) pass "captured request carries a digest login" ;;
    *) fail "no signed-in request captured"; show "$captured"; return ;;
  esac
  set_value 12
  check "two saves before the replay" 2 "$(saves)"
  raw "$http_port" "$captured"
  status_line=${raw_reply%%"$nl"*}
  check_in "replayed over plain http: status" "301 302 307 308" "$(echo "$status_line" | cut -d' ' -f2)"
  case "$raw_reply" in
    *[Ww][Ww][Ww]-[Aa]uthenticate*) fail "replay: login challenge"; show "$raw_reply" ;;
    *) pass "replay: no login challenge" ;;
  esac
  check "replay: no save request" 2 "$(saves)"
  check "replay: the value is still the later one" "10${nl}120${nl}12" "$(value)"

  # A digest login computed correctly, but over a nonce the server never gave out: one
  # from long ago, one that is no nonce at all. (lighttpd takes a made-up nonce that holds
  # the current time unless its nonce secret is set; over TLS nobody sees a login to
  # build on.)
  uri="/cgi-bin/tempcomp_set?${set_query}13"
  ha1=$(printf '%s:tempcomp:%s' "$TEMPCOMP_USER" "$TEMPCOMP_PASSWORD" | md5sum | cut -d' ' -f1)
  ha2=$(printf 'GET:%s' "$uri" | md5sum | cut -d' ' -f1)
  for nonce in 00000000:0123456789abcdef0123456789abcdef made-up; do
    resp=$(printf '%s:%s:00000001:c0ffee:auth:%s' "$ha1" "$nonce" "$ha2" | md5sum | cut -d' ' -f1)
    req "$origin$uri" -H 'X-Requested-With: tempcomp' -H "Authorization: Digest username=\"$TEMPCOMP_USER\", realm=\"tempcomp\", nonce=\"$nonce\", uri=\"$uri\", algorithm=MD5, response=\"$resp\", qop=auth, nc=00000001, cnonce=\"c0ffee\""
    check "nonce '$nonce' made up by the client: refused" 401 "$status"
  done
  check "made-up nonces: no save request" 2 "$(saves)"

  # The old digest form without qop (no client nonce, no count): refused before the login
  # check, though computed right over a nonce the server gave out; the same nonce with
  # qop=auth is accepted, so the login itself was sound.
  req "$origin$uri" -H 'X-Requested-With: tempcomp'
  nonce=$(hdr WWW-Authenticate | sed -n 's/.*nonce="\([^"]*\)".*/\1/p' | head -n 1)
  check_true "a nonce from the server's challenge ($nonce)" [ -n "$nonce" ]
  old=$(printf '%s:%s:%s' "$ha1" "$nonce" "$ha2" | md5sum | cut -d' ' -f1)
  req "$origin$uri" -H 'X-Requested-With: tempcomp' -H "Authorization: Digest username=\"$TEMPCOMP_USER\", realm=\"tempcomp\", nonce=\"$nonce\", uri=\"$uri\", algorithm=MD5, response=\"$old\""
  check "a right login without qop: refused" 403 "$status"
  check "no save request for it" 2 "$(saves)"
  resp=$(printf '%s:%s:00000001:c0ffee:auth:%s' "$ha1" "$nonce" "$ha2" | md5sum | cut -d' ' -f1)
  req "$origin$uri" -H 'X-Requested-With: tempcomp' -H "Authorization: Digest username=\"$TEMPCOMP_USER\", realm=\"tempcomp\", nonce=\"$nonce\", uri=\"$uri\", algorithm=MD5, response=\"$resp\", qop=auth, nc=00000001, cnonce=\"c0ffee\""
  check "the same login with qop=auth: accepted" "200 3" "$status $(saves)"
}

# lighttpd and the programs it starts run as the server's user, not as root: as www-data
# when the test runs as root (its namespace then maps the host's ids), else as the caller.
case_user() {
  if awk '$1 == 0 && $2 == 0 && $3 == 4294967295 {f=1} END{exit !f}' /proc/self/uid_map; then
    want_uid=$(id -u www-data) want_gid=$(id -g www-data)
  else
    want_uid=$(id -u) want_gid=$(id -g)
  fi
  pids=$(our_pids lighttpd)
  check_true "one lighttpd in this namespace" [ "$(echo $pids | wc -w)" -eq 1 ]
  for p in $pids; do
    check "lighttpd: real, effective, saved, file uid are $want_uid" "$want_uid $want_uid $want_uid $want_uid" "$(uids_of "$p")"
    check "lighttpd: gids are $want_gid" "$want_gid $want_gid $want_gid $want_gid" "$(gids_of "$p")"
  done
  # A setting request keeps tempcomp_set alive for the agent's 2 s delay.
  page "/cgi-bin/tempcomp_set?${set_query}21" &
  cpid=$!
  prog=""
  while [ -z "$prog" ] && kill -0 "$cpid" 2>/dev/null; do
    prog=$(our_pids tempcomp_set)
    [ -n "$prog" ] || sleep 0.02
  done
  if [ -z "$prog" ]; then fail "tempcomp_set not seen running"; else
    for p in $prog; do
      check "tempcomp_set: uids are $want_uid" "$want_uid $want_uid $want_uid $want_uid" "$(uids_of "$p")"
      check "tempcomp_set: gids are $want_gid" "$want_gid $want_gid $want_gid $want_gid" "$(gids_of "$p")"
      groups=$(sed -n 's/^Groups:[[:space:]]*//p' "/proc/$p/status" | tr ' ' '\n' | grep . | sort -n | tr '\n' ' ')
      if [ "$want_uid" != "$(id -u)" ]; then
        check "tempcomp_set: no supplementary group root" "" "$(printf '%s' "$groups" | tr ' ' '\n' | grep -x 0)"
      else   # run as the caller, in a namespace where its own group shows as 0: its groups alone
        check "tempcomp_set: supplementary groups are the caller's" "$(id -G | tr ' ' '\n' | sort -n | tr '\n' ' ')" "$groups"
      fi
    done
  fi
  wait "$cpid"
  check "the slow save was still accepted" 1 "$(grep -c 'result=ACK temp_comp=21 ' "$run/agent.log")"
}

# The guard headers are on every reply the modules make; HSTS on every https reply.
case_headers() {
  for t in \
      "200:GET / signed" "200:GET /app.js signed" "200:GET /style.css signed" "200:GET /cgi-bin/tempcomp_get signed" \
      "200:GET /cgi-bin/tempcomp_set?${set_query}3 signed" \
      "401:GET / none" "401:GET /cgi-bin/tempcomp_get none" "401:GET /nosuch.html none" \
      "403:GET /cgi-bin/tempcomp_set?${set_query}3 noheader" "403/404:GET /cgi-bin/tempcomp_get_test signed" \
      "404:GET /nosuch.html signed" \
      "refusal:PUT / signed" "refusal:POST /cgi-bin/tempcomp_get signed" "refusal:DELETE /cgi-bin/tempcomp_set signed" \
      "refusal:OPTIONS /cgi-bin/tempcomp_set none"; do
    want=${t%%:*} rest=${t#*:}
    method=${rest%% *} rest=${rest#* }
    target=${rest% *} who=${rest##* }
    set -- -X "$method"
    [ "$method" = GET ] && set --
    # A refusal over HTTP/2 may reset the stream while curl still sends a body: the
    # bodies are empty, and one form post goes over HTTP/1.1.
    case "$method" in PUT|POST) set -- "$@" --data '' ;; esac
    case "$who" in
      signed) set -- "$@" --digest -u "$auth" -H 'X-Requested-With: tempcomp' ;;
      noheader) set -- "$@" --digest -u "$auth" ;;
    esac
    req "$origin$target" "$@"
    what="$method $target ($who)"
    [ "$want" = refusal ] && want=403/405
    check_in "$what: status" "$(echo "$want" | tr / ' ')" "$status"
    bad=""
    # Each header once, with its whole value (tests/web/guard-headers.txt).
    while IFS= read -r line; do
      case "$line" in '#'*|'') continue ;; esac
      name=${line%%: *} want=${line#*: }
      n=$(hdr_count "$name")
      v=$(hdr "$name")
      [ "$n:$v" = "1:$want" ] || bad="$bad $name($n: '$v')"
    done <"$here/guard-headers.txt"
    [ -z "$bad" ] && pass "$what: every guard header once, whole" || { fail "$what: missing, repeated or other:$bad"; show_reply; }
  done
}

# Only GET and HEAD reach the page and tempcomp_get, only GET reaches tempcomp_set; any
# other method is refused and starts no program.
case_methods() {
  before=$(value)
  for m in HEAD POST PUT DELETE OPTIONS TRACE PATCH PROPFIND MKCOL; do
    set -- -X "$m"
    case "$m" in
      HEAD) set -- -I ;;
      POST|PUT|PATCH) set -- "$@" --data '' ;;
    esac
    page "/cgi-bin/tempcomp_set?${set_query}66" "$@"
    check_in "$m tempcomp_set, signed in with the page's header: refused" "403 405" "$status"
  done
  page "/cgi-bin/tempcomp_set?${set_query}66" --http1.1 --data 'name=EMDTempComp&?params=66'
  check_in "form POST to tempcomp_set with a body: refused" "403 405" "$status"
  check "no save request from any of them" 0 "$(saves)"
  check "value unchanged" "$before" "$(value)"
  for target in / /index.html /app.js /cgi-bin/tempcomp_get; do
    for m in GET HEAD; do
      set -- -X "$m"; [ "$m" = HEAD ] && set -- -I
      page "$target" "$@"
      check "$m $target: served" 200 "$status"
    done
    for m in POST PUT DELETE OPTIONS TRACE PATCH PROPFIND MKCOL; do
      set -- -X "$m"
      case "$m" in POST|PUT|PATCH) set -- "$@" --data '' ;; esac
      page "$target" "$@"
      check_in "$m $target: refused" "403 405" "$status"
      case "$(cat "$s/body")" in 10"$nl"*) fail "$m $target: the read-back program ran" ;; esac
    done
  done
  set_value 67 && check "GET tempcomp_set still sets: one save" 1 "$(saves)"
  check "value after the GET" "10${nl}670${nl}67" "$(value)"
}

# Requests naming another Host are refused on both ports, before any login or redirect;
# IP literals, localhost and the configured names are served.
case_host() {
  before=$(value)
  names=$(printf '%s' "${TEMPCOMP_HOSTS:-}" | tr ',' ' ')
  first=${names%% *}
  if [ -n "$first" ] && ! effective_conf | grep -qF "$(printf '%s' "$first" | sed 's/\./\\./g')"; then
    fail "TEMPCOMP_HOSTS ($names) is not in the server's configuration"
  fi
  for host in evil.example "evil.example:$https_port" localhost.evil.example 127.0.0.1.evil.example \
      evil localhost.localdomain "${first:-tempcomp}.evil.example" "x${first:-tempcomp}"; do
    for p in "$origin" "$plain"; do
      for target in / "/cgi-bin/tempcomp_set?${set_query}9"; do
        req "$p$target" -H "Host: $host" --digest -u "$auth" -H 'X-Requested-With: tempcomp'
        what="Host $host, ${p%%:*} $target"
        case "$status" in
          4[0-9][0-9]) [ "$status" != 401 ] && pass "$what: refused ($status)" || fail "$what: 401" ;;
          *) fail "$what: not refused ($status)"; show_reply ;;
        esac
        check "$what: no login challenge, no redirect" "0 0" \
          "$(hdr_count WWW-Authenticate "$s/heads") $(hdr_count Location "$s/heads")"
      done
    done
  done
  check "refused hosts: no save request" 0 "$(saves)"
  check "refused hosts: value unchanged" "$before" "$(value)"
  for host in 127.0.0.1 "127.0.0.1:$https_port" 192.0.2.7 "[::1]" "[::1]:$https_port" "[2001:db8::7]" \
      localhost "localhost:$https_port" $names; do
    page / -H "Host: $host"
    check "Host $host: page served over https" 200 "$status"
    req "$plain/" -H "Host: $host"
    check_in "Host $host: plain port redirects" "301 302 307 308" "$status"
  done
}

# The idle limits are set and in effect: a silent connection is closed by the server.
case_limits() {
  conf=$(effective_conf)
  # The documented limits (deploy/README.md, "Guessing and slow clients"), as lighttpd reads
  # them: a value changed here changes what one client can hold.
  for kv in server.max-read-idle=10 server.max-write-idle=30 server.max-keep-alive-idle=5 \
      server.max-keep-alive-requests=100 server.max-connections=1024 server.max-fds=4096 \
      server.max-request-field-size=2048 server.max-request-size=1; do
    key=${kv%=*}
    v=$(printf '%s\n' "$conf" | sed -n "s/^ *$key *= *\([0-9][0-9]*\).*/\1/p" | head -n 1)
    check "$key" "${kv#*=}" "${v:-unset}"
  done
  idle=10
  # Meanwhile a client that sends 100 requests and reads none of the replies: with its
  # receive window closed (and a segment size of a real link: loopback's would have the
  # kernel take in every reply) the server's writes stall, and it drops the client after
  # the write idle limit. The send buffers of this namespace are capped at 64 KiB, as a
  # small device's may be, so that no kernel's sizing takes in the 140 KB of replies; only
  # in a network namespace of the test's own, never the host's.
  wmem=""
  if [ "$(readlink /proc/self/ns/net)" != "$(readlink /proc/1/ns/net 2>/dev/null)" ]; then
    wmem=$(cat /proc/sys/net/ipv4/tcp_wmem)
    echo "4096 16384 65536" >/proc/sys/net/ipv4/tcp_wmem
  fi
  rm -f "$s/reader"; mkfifo "$s/reader"
  python3 -c 'import socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[3]); ctx.check_hostname = False
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
s.connect(("127.0.0.1", int(sys.argv[1])))
t = ctx.wrap_socket(s)
t.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 100)
print(t.getsockname()[1], flush=True)
sys.stdin.read()' "$https_port" "" "$cert" <"$s/reader" >"$s/nonreader" &
  reader=$!
  exec 5>"$s/reader"
  i=0
  until [ -s "$s/nonreader" ] || [ "$i" -ge 500 ]; do i=$((i + 1)); sleep 0.02; done
  t0=$(date +%s) cport=$(cat "$s/nonreader")
  [ -z "$wmem" ] || echo "$wmem" >/proc/sys/net/ipv4/tcp_wmem
  # Connect to both ports at once and send nothing; each read returns at the server's
  # close. The bound is only there so a server that never closes fails instead of hanging.
  out=$(bash -c '
    exec 3<>"/dev/tcp/127.0.0.1/$1" 4<>"/dev/tcp/127.0.0.1/$2" || { echo "no connection"; exit; }
    t0=$(date +%s)
    for fd in 3 4; do
      IFS= read -r -t "$3" line <&"$fd"; rc=$?
      if [ "$rc" -gt 128 ]; then echo "still open after $3 s"; else echo "closed after $(($(date +%s) - t0)) s"; fi
    done
  ' idle "$https_port" "$http_port" "$((idle + 15))")
  i=0
  for port in "$https_port" "$http_port"; do
    i=$((i + 1))
    line=$(printf '%s\n' "$out" | sed -n "${i}p")
    case "$line" in
      "closed after "*) pass "silent connection to port $port: $line (limit $idle s)" ;;
      *) fail "silent connection to port $port: ${line:-$out} (limit $idle s)" ;;
    esac
  done
  i=0
  while [ -n "$(ss -Htn state established "( sport = :$https_port and dport = :${cport:-0} )")" ] && [ "$i" -lt 300 ]; do
    i=$((i + 1)); sleep 0.2
  done
  held=$(($(date +%s) - t0))
  exec 5>&-; wait "$reader"
  check "a client that reads no reply: dropped after the write idle limit (30 s)" "25 to 40 s" \
    "$( [ "$held" -ge 25 ] && [ "$held" -le 40 ] && echo "25 to 40" || echo "$held") s"
}

# deploy/tempcomp.nft loads, and caps the connections one address may hold open.
case_firewall() {
  rules=${TEMPCOMP_NFT:-$top/deploy/tempcomp.nft.in}
  [ -r "$rules" ] || { fail "$rules missing"; return; }
  # The build fills in the configured ports, as it does in lighttpd.conf.
  built=$bin_dir/../deploy
  if [ -r "$built/tempcomp.nft" ] && [ -r "$built/lighttpd.conf" ]; then
    want=$(sed -n 's/^var\.tempcomp_\(http\|https\)_port *= *\([0-9]*\).*/\2/p' "$built/lighttpd.conf" | paste -sd, | sed 's/,/, /')
    check "the built rule names the configured ports" "define tempcomp_web_ports = { $want }" \
      "$(grep '^define tempcomp_web_ports' "$built/tempcomp.nft")"
  fi
  # Here the ports are the test server's own.
  sed -e "s/@TEMPCOMP_HTTPS_PORT@/$https_port/g" -e "s/@TEMPCOMP_HTTP_PORT@/$http_port/g" "$rules" >"$s/rules.nft"
  if ! nft -c -f "$s/rules.nft" >"$s/nft.out" 2>&1; then fail "nft -c: $(cat "$s/nft.out")"; return; fi
  nft -f "$s/rules.nft" >"$s/nft.out" 2>&1
  check "nft -f: loaded into this namespace" "" "$(cat "$s/nft.out")"
  # What the kernel holds, whole: set sizes, entry lifetimes, caps and rates.
  check "the loaded table: sets and rules as tests/web/firewall-expected.txt" \
    "$(grep -v -e '^#' -e '^$' "$here/firewall-expected.txt")" "$(firewall_listing)"
  cap=$(sed -n 's/.*add @known4 { ip saddr ct count \([0-9][0-9]*\) }.*/\1/p' "$rules" | head -n 1)
  check_true "a per-address connection cap for known clients (ct count ${cap:-?})" [ -n "$cap" ]
  [ -n "$cap" ] || return
  # Once 127.0.0.1 has completed a handshake: hold CAP connections from it; one more from it
  # gets no connection; another address is not affected; after one closes, 127.0.0.1
  # connects again.
  req "$origin/"
  check "a first request from 127.0.0.1: the login prompt" 401 "$status"
  out=$(bash -c '
    port=$1 cap=$2 origin=$3 cert=$4
    fds=""
    for i in $(seq 1 "$cap"); do
      exec {fd}<>"/dev/tcp/127.0.0.1/$port" || { echo "connection $i of $cap failed"; exit; }
      fds="$fds $fd"
    done
    echo "held $cap"
    if timeout 3 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; then echo "extra connected"; else echo "extra refused"; fi
    code=$(curl -s -o /dev/null -w "%{http_code}" --interface 127.0.0.2 --cacert "$cert" --max-time 5 "$origin/")
    echo "other address $code"
    first=${fds# }; first=${first%% *}
    exec {first}>&-
    ok=0
    for i in $(seq 1 10); do
      if timeout 3 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; then ok=1; break; fi
    done
    echo "after close $ok"
  ' fw "$https_port" "$cap" "$origin" "$cert")
  check "cap connections held, one more refused, another address served, one again after a close" \
    "held $cap${nl}extra refused${nl}other address 401${nl}after close 1" "$out"
}

# load_rules: deploy/tempcomp.nft.in with this server's ports, loaded into this namespace.
load_rules() {
  sed -e "s/@TEMPCOMP_HTTPS_PORT@/$https_port/g" -e "s/@TEMPCOMP_HTTP_PORT@/$http_port/g" \
    "$top/deploy/tempcomp.nft.in" >"$s/rules.nft"
  nft -f "$s/rules.nft" >"$s/nft.out" 2>&1
  check "firewall rule loaded" "" "$(cat "$s/nft.out")"
}

# What reaches the logs: every byte sent to the syslog stand-in but the test's own
# markers, and the log files.
log_bytes() {
  sys=$(grep -v ' tempcomp-mark: ' "$s/syslog.txt" 2>/dev/null | awk '{n += $1} END {print n + 0}')
  files=$(cat "$run"/log/* 2>/dev/null | wc -c)
  echo $((sys + files))
}
# settle: a marker through /dev/log, waited for in the copy. Whatever lighttpd sent before
# the reply the test got is then in the copy too (one queue, in order).
marks=0
settle() {
  marks=$((marks + 1))
  logger -u /dev/log -d -t tempcomp-mark "$marks"
  i=0
  until grep -q " tempcomp-mark: $marks\$" "$s/syslog.txt" 2>/dev/null; do
    [ "$i" -lt 500 ] || { fail "marker $marks never reached the syslog stand-in"; return 1; }
    i=$((i + 1)); sleep 0.02
  done
}
# digest USER URI: a digest login with the current time in its nonce and a wrong response.
digest() {
  printf 'Digest username="%s", realm="tempcomp", nonce="%x:00", uri="%s", algorithm=MD5, response="%032d", qop=auth, nc=00000001, cnonce="c0ffee"' \
    "$1" "$(date +%s)" "$2" 0
}
# pad N: N letters a.
pad() { head -c "$1" /dev/zero | tr '\0' a; }

# Logs go to syslog on a device: what a client without a login makes the server log is a
# short line per refusal, and under a flood of refused logins and failed handshakes, with
# the firewall rule loaded, less than 1 MiB in all reaches the logs.
case_logs() {
  [ -S /dev/log ] || { fail "no syslog stand-in at /dev/log"; return; }
  settle || return
  # Each datagram's <PRI>: daemon.notice is 29, daemon.err 27.
  check_true "lighttpd logs to syslog (its start is there, at notice)" grep -q '^[0-9]* <29>.* lighttpd: .*server started' "$s/syslog.txt"
  page /cgi-bin/tempcomp_get
  settle || return
  check_true "a program's standard error reaches syslog, at err" grep -q '^[0-9]* <27>.* tempcomp-cgi: tempcomp_get stderr line$' "$s/syslog.txt"
  # The longest path and login that reach the login check.
  long_path=/tempcomp/$(pad 118)
  base=$(digest admin /x)
  long_uri=/x$(pad $((512 - ${#base})))
  long_login=$(digest admin "$long_uri")
  check "the longest login let through is 512 bytes" 512 "$(printf '%s' "$long_login" | wc -c)"
  long_user=$(pad $((512 - ${#base} + 6)))
  max=0
  while IFS='|' read -r what want how; do
    before=$(log_bytes)
    case "$how" in
      tls:*) # shellcheck disable=SC2086
             openssl s_client -connect "127.0.0.1:$https_port" ${how#tls:} </dev/null >/dev/null 2>&1
             status=none ;;
      raw:*) printf '%b' "${how#raw:}" | openssl s_client -quiet -connect "127.0.0.1:$https_port" >"$s/body" 2>/dev/null
             status=$(sed -n '1s/^HTTP\/1\.1 \([0-9]*\).*/\1/p' "$s/body" | tr -d '\r') ;;
      *) eval "req $how" ;;
    esac
    settle || return
    n=$(($(log_bytes) - before))
    [ "$n" -gt "$max" ] && max=$n
    check_in "$what: refused, $n bytes logged" "$want" "$status"
  done <<TABLE
no login|401|"\$origin/"
wrong password|401|"\$origin/cgi-bin/tempcomp_get" --digest -u "\$TEMPCOMP_USER:wrong"
unknown user, as long as the login allows|401|"\$origin/" -H "Authorization: \$(digest "\$long_user" /)"
made-up nonce|401|"\$origin/" -H "Authorization: Digest username=\\"\$TEMPCOMP_USER\\", realm=\\"tempcomp\\", nonce=\\"made-up\\", uri=\\"/\\", response=\\"\$(pad 32)\\", qop=auth, nc=00000001, cnonce=\\"x\\""
login's uri not the request's, short|400|"\$origin/" -H "Authorization: \$(digest admin /x)"
login's uri not the request's, longest path and uri|400|"\$origin\$long_path" -H "Authorization: \$long_login"
login longer than allowed|403|"\$origin/" -H "Authorization: \$long_login,"
path longer than allowed|403|"\$origin\$long_path/a" -H "Authorization: \$(digest admin /x)"
path longer than allowed, with a newline in it|403|"\$origin/tempcomp/a%0a\$(pad 118)" -H "Authorization: \$(digest admin /x)"
query longer than allowed|403|"\$origin/?\$(pad 129)" -H "Authorization: \$(digest admin /x)"
request headers over the limit|431|"\$origin/" -H "X-Pad: \$(pad 2100)"
malformed request line|400|raw:GET  / HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n
another Host|403|"\$origin/" -H "Host: evil.example" -H "Authorization: \$(digest admin /x)"
plain HTTP to the TLS port|400 000|"http://127.0.0.1:\$https_port/"
another Host on the plain port|403|"\$plain/" -H "Host: evil.example"
TLS 1.1 offered|none|tls:-tls1_1 -cipher DEFAULT:@SECLEVEL=0
TLS 1.2 with only CCM8 suites|none|tls:-tls1_2 -cipher AES128-CCM8:AES256-CCM8:ECDHE-ECDSA-AES128-CCM8
TABLE
  check_true "every refusal logs at most 700 bytes (the most: $max)" [ "$max" -le 700 ]

  # The flood, for 30 s, with the firewall rule as on a device: from 127.0.0.1, 8
  # connections that send the longest refused login as fast as they are answered; from
  # 127.0.0.3, one TLS handshake after the other that fails (plain HTTP to the TLS port).
  # Each loop is bounded in requests and in time.
  # flood SECONDS: the loops below, each bounded in requests and in time.
  flood() {
    i=0
    while [ "$i" -lt 8 ]; do
      timeout "$1" curl -s --cacert "$cert" --interface 127.0.0.1 -H "Authorization: $long_login" \
        -K "$s/attack.cfg" 2>/dev/null &
      i=$((i + 1))
    done
    timeout "$1" curl -s --interface 127.0.0.3 --max-time 2 -K "$s/flood.cfg" 2>/dev/null &
    wait
  }
  # rate WHAT BYTES SECONDS: what reached the logs, per second and as a day of it.
  rate() {
    printf '     %s: %s bytes in %s s: %s bytes/s, %s MiB a day at that rate\n' "$1" "$2" "$3" \
      "$(($2 / $3))" "$(awk -v b="$2" -v t="$3" 'BEGIN { printf "%.0f", b / t * 86400 / 1048576 }')"
  }
  awk -v u="$origin$long_path" 'BEGIN { for (i = 0; i < 4000; i++) printf "url = \"%s\"\noutput = \"/dev/null\"\n", u }' >"$s/attack.cfg"
  awk -v u="http://127.0.0.1:$https_port/" 'BEGIN { for (i = 0; i < 20000; i++) printf "url = \"%s\"\noutput = \"/dev/null\"\n", u }' >"$s/flood.cfg"
  # Without the rule first, for 10 s: what reaches syslog when nothing but the server
  # bounds it (journald's or syslogd's own limits come on top on a device).
  before=$(log_bytes)
  t0=$(date +%s)
  flood 10
  t1=$(date +%s)
  settle || return
  rate "the flood without the firewall rule" "$(($(log_bytes) - before))" "$((t1 - t0))"
  load_rules
  before=$(log_bytes)
  seen=$(wc -l <"$s/syslog.txt")
  t0=$(date +%s)
  flood 30
  t1=$(date +%s)
  settle || return
  total=$(($(log_bytes) - before))
  rate "the flood with the firewall rule" "$total" "$((t1 - t0))"
  # Counted where lighttpd refused them: curl's own count dies with it at the time limit.
  answered=$(tail -n +"$((seen + 1))" "$s/syslog.txt" | grep -v ' tempcomp-mark: ' | grep -c 'uri mismatch')
  handshakes=$(tail -n +"$((seen + 1))" "$s/syslog.txt" | grep -v ' tempcomp-mark: ' | grep -c 'SSL.*(127\.0\.0\.3)')
  printf '     flood for %s s: %s refused logins answered, %s failed handshakes, %s bytes logged\n' \
    "$((t1 - t0))" "$answered" "$handshakes" "$total"
  check_true "the flood ran for 30 s" [ $((t1 - t0)) -ge 29 ]
  check_true "the flood's logins were refused as such (400: $answered)" [ "$answered" -gt 0 ]
  check_true "less than 1 MiB reached the logs ($total bytes)" [ "$total" -lt 1048576 ]
  page /cgi-bin/tempcomp_get --interface 127.0.0.4
  check "after the flood, a signed-in user from another address is served" 200 "$status"
}

# A signed-in user is served while slow clients hold connections: 256 from 256 IPv4
# addresses on each port (each completes TLS on the TLS port, sends the start of a request,
# then a header byte every 4 s), with the firewall rule loaded, and 256 from one IPv6 /64,
# of which the rule lets 13 through (1 before the /64 completed a handshake, 12 after),
# whatever address of it each one uses. The user's 20
# requests on each port are each answered within 5 s.
case_slow() {
  load_rules
  py=$here/slow_clients.py
  rm -f "$s/hold"; mkfifo "$s/hold"
  python3 "$py" connect 127.0.0.1 "$https_port" tls 127.1.0.1 256 90 <"$s/hold" >"$s/slow.tls" 2>&1 &
  python3 "$py" connect 127.0.0.1 "$http_port" plain 127.2.0.1 256 90 <"$s/hold" >"$s/slow.plain" 2>&1 &
  exec 3>"$s/hold"
  i=0
  until grep -q '^connected' "$s/slow.tls" && grep -q '^connected' "$s/slow.plain"; do
    [ "$i" -lt 1500 ] || break
    i=$((i + 1)); sleep 0.02
  done
  check "slow clients on the TLS port: all connected" "connected 256 refused 0" "$(head -n 1 "$s/slow.tls")"
  check "slow clients on the plain port: all connected" "connected 256 refused 0" "$(head -n 1 "$s/slow.plain")"
  held=$(ss -Htn state established "( sport = :$https_port or sport = :$http_port )" | wc -l)
  check_true "the server holds their 512 connections ($held)" [ "$held" -ge 512 ]
  slowest=0 served=0
  for n in $(seq 1 20); do
    for url in "$origin/cgi-bin/tempcomp_get" "$plain/"; do
      out=$(curl -s -o /dev/null --cacert "$cert" --digest -u "$auth" --interface 127.0.0.4 --max-time 5 \
        -w '%{http_code} %{time_total}' "$url")
      case "$url:$out" in
        https*:"200 "*|http:*:"301 "*) served=$((served + 1)) ;;
        *) fail "request $n to $url during the slow clients: '$out'" ;;
      esac
      ms=$(printf '%s' "${out#* }" | awk '{printf "%d", $1 * 1000}')
      [ "$ms" -gt "$slowest" ] && slowest=$ms
    done
  done
  check "the user's 20 requests on each port: all served" 40 "$served"
  check_true "each within 5 s (the slowest: $slowest ms)" [ "$slowest" -lt 5000 ]
  exec 3>&-
  wait
  check "the slow TLS clients were still connected at the end" "open 256" "$(tail -n 1 "$s/slow.tls")"
  check "the slow plain clients were still connected at the end" "open 256" "$(tail -n 1 "$s/slow.plain")"

  # IPv6: the same server's configuration on an address of the test's own, its /64s
  # routed to the loopback; the slow clients' /64 gets 13 connections in all.
  ip -6 addr add fd00:db8:ffff::1/128 dev lo nodad && ip -6 addr add fd00:db8:2::1/128 dev lo nodad &&
    ip -6 route add local fd00:db8:1::/64 dev lo || { fail "IPv6 test addresses not set up"; return; }
  p6=$((https_port + 1)) h6=$((http_port + 1))
  sed -e 's/^var\.tempcomp_bind .*/var.tempcomp_bind = "[fd00:db8:ffff::1]"/' \
      -e "s/^var\.tempcomp_https_port .*/var.tempcomp_https_port = $p6/" \
      -e "s/^var\.tempcomp_http_port .*/var.tempcomp_http_port = $h6/" "$(lighttpd_conf)" >"$s/lighttpd6.conf"
  sed -i "s/^define tempcomp_web_ports = .*/define tempcomp_web_ports = { $http_port, $https_port, $h6, $p6 }/" "$s/rules.nft"
  nft -f "$s/rules.nft"
  /usr/sbin/lighttpd -D -f "$s/lighttpd6.conf" 2>"$s/lighttpd6.err" &
  l6=$!
  i=0
  until [ "$(ss -Hltn "( sport = :$p6 or sport = :$h6 )" | wc -l)" -ge 2 ] || [ "$i" -ge 500 ]; do i=$((i + 1)); sleep 0.02; done
  check "the server listening on IPv6 too" 2 "$(ss -Hltn "( sport = :$p6 or sport = :$h6 )" | wc -l)"
  rm -f "$s/hold6"; mkfifo "$s/hold6"
  python3 "$py" connect fd00:db8:ffff::1 "$p6" tls fd00:db8:1::1 256 90 <"$s/hold6" >"$s/slow6.tls" 2>&1 &
  exec 4>"$s/hold6"
  i=0
  until grep -q '^connected' "$s/slow6.tls" || [ "$i" -ge 1500 ]; do i=$((i + 1)); sleep 0.02; done
  # One after the other: the first before the /64 completed a handshake, then its 12.
  check "from one /64, 256 addresses on the TLS port: 13 let through" "connected 13 refused 243" "$(head -n 1 "$s/slow6.tls")"
  check "from that /64 on the plain port meanwhile: none" "connected 0 refused 16" \
    "$(python3 "$py" connect fd00:db8:ffff::1 "$h6" plain fd00:db8:1::1:0 16 0 </dev/null | head -n 1)"
  slowest=0 served=0
  for n in $(seq 1 20); do
    for url in "https://localhost:$p6/cgi-bin/tempcomp_get" "http://localhost:$h6/"; do
      port=${url##*:}; port=${port%%/*}
      out=$(curl -s -o /dev/null --cacert "$cert" --digest -u "$auth" --interface fd00:db8:2::1 --max-time 5 \
        --connect-to "localhost:$port:[fd00:db8:ffff::1]:$port" -w '%{http_code} %{time_total}' "$url")
      case "$url:$out" in
        https*:"200 "*|http:*:"301 "*) served=$((served + 1)) ;;
        *) fail "IPv6 request $n to $url during the slow clients: '$out'" ;;
      esac
      ms=$(printf '%s' "${out#* }" | awk '{printf "%d", $1 * 1000}')
      [ "$ms" -gt "$slowest" ] && slowest=$ms
    done
  done
  check "IPv6: the user's 20 requests on each port, from another /64: all served" 40 "$served"
  check_true "each within 5 s (the slowest: $slowest ms)" [ "$slowest" -lt 5000 ]
  exec 4>&-
  kill "$l6"
  wait
}

# Log files, where the integrator asks for them: however much a client makes lighttpd
# write, error.log and error.log.1 each stay under the cap, and each line is cut short.
case_logfile() {
  conf=$(effective_conf)
  cap=$(printf '%s\n' "$conf" | sed -n 's/^ *var\.tempcomp_log_cap *= *"\([0-9]*\)".*/\1/p' | head -n 1)
  [ -n "$cap" ] || cap=$(sed -n 's/^var\.tempcomp_log_cap *= *"\([0-9]*\)".*/\1/p' "$(lighttpd_conf)" | head -n 1)
  check_true "a log cap is set (${cap:-none})" [ -n "$cap" ]
  [ -n "$cap" ] || return
  log=$run/log
  # Refused logins with the longest path and uri let through: about three times the cap.
  long_path=/tempcomp/$(pad 118)
  base=$(digest admin /x)
  long_login=$(digest admin "/x$(pad $((512 - ${#base})))")
  count=$((3 * cap / 500))
  awk -v u="$origin$long_path" -v n="$count" 'BEGIN { for (i = 0; i < n; i++) printf "url = \"%s\"\noutput = \"/dev/null\"\n", u }' >"$s/many.cfg"
  timeout 60 curl -s --cacert "$cert" -H "Authorization: $long_login" -K "$s/many.cfg"
  # The last one names itself; the logger has written everything once it is there.
  req "$origin/" -H "Authorization: $(digest admin /the-last-one)"
  i=0
  until grep -q the-last-one "$log/error.log" 2>/dev/null || [ "$i" -ge 1000 ]; do i=$((i + 1)); sleep 0.02; done
  check_true "the last refusal reached error.log" grep -q the-last-one "$log/error.log"
  page /cgi-bin/tempcomp_get
  i=0
  until grep -q 'tempcomp_get stderr line' "$log/cgi-stderr.log" 2>/dev/null || [ "$i" -ge 500 ]; do i=$((i + 1)); sleep 0.02; done
  check "a program's standard error: in cgi-stderr.log" "tempcomp_get stderr line" "$(cat "$log/cgi-stderr.log" 2>/dev/null)"
  check_true "error.log was moved to error.log.1 on the way" [ -s "$log/error.log.1" ]
  for f in error.log error.log.1; do
    n=$(wc -c <"$log/$f")
    check_true "$f: $n bytes, at most the cap ($cap)" [ "$n" -le "$cap" ]
  done
  longest=$(cat "$log"/error.log* | awk '{ if (length($0) > m) m = length($0) } END { print m + 0 }')
  check_true "no line longer than 512 bytes (the longest: $longest)" [ "$longest" -le 512 ]
  check "nothing else in the log folder" "" "$(ls "$log" | grep -v -E '^(error|cgi-stderr)\.log(\.1)?$')"
}

# The programs: one whose file lost its execute bit gets an error, not its bytes; the
# environment they run in holds no login.
case_programs() {
  dir=$(served_dir)
  [ -n "$dir" ] || { fail "no alias for /cgi-bin/tempcomp_get in the effective configuration"; return; }
  page /cgi-bin/tempcomp_get
  check "the read-back program (an environment dump here) runs" 200 "$status"
  check_true "it ran signed in (REMOTE_USER=$TEMPCOMP_USER)" grep -qx "REMOTE_USER=$TEMPCOMP_USER" "$s/body"
  check "no variable holds the login" "" "$(grep -i -e digest -e 'response=' -e 'nonce=' "$s/body" | grep -v '^AUTH_TYPE=')"
  for p in tempcomp_get tempcomp_set; do
    chmod 644 "$dir/$p"
    page "/cgi-bin/$p?${set_query}31"
    check_in "$p without its execute bit: an error" "403 500" "$status"
    if grep -q "$(printf '\177ELF')" "$s/body" || grep -q '^#!' "$s/body"; then
      fail "$p without its execute bit: its bytes were sent"; show_reply
    fi
    chmod 755 "$dir/$p"
  done
  check "no save while it could not run" 0 "$(saves)"
  # lighttpd keeps a file's status for a second or two: asked again until it runs.
  i=0
  until page "/cgi-bin/tempcomp_set?${set_query}32"; grep -q '(ACK' "$s/body" || [ "$i" -ge 100 ]; do
    i=$((i + 1)); sleep 0.05
  done
  check "with the bit back, the setting program runs: one save" "1 ($status)" "$(saves) ($status)"
}

# The file logs' budget per day: the error log's logger, run as lighttpd runs it (its command
# from the effective configuration, the log in a folder of the test's own, its size cap
# raised so that nothing is moved away), takes 3 MiB of 500-byte lines at once: it writes
# the first MiB, then no more than its rate (97 bytes a second) allows.
case_logbudget() {
  cmd=$(effective_conf | sed -n 's/^ *server\.errorlog *= *"|\(.*\)"$/\1/p' | head -n 1 | sed 's/\\"/"/g')
  check_true "a piped error log is configured" [ -n "$cmd" ]
  [ -n "$cmd" ] || return
  mkdir -p "$s/budget"
  cmd=$(printf '%s' "$cmd" | sed -e "s|$run/log/|$s/budget/|g" -e 's/cap=[0-9]*/cap=100000000/')
  line=$(pad 499)
  t0=$(date +%s)
  awk -v l="$line" 'BEGIN { for (i = 1; i <= 6300; i++) printf "%04d %s\n", i, l }' | sh -c "$cmd"
  t1=$(date +%s)
  n=$(wc -c <"$s/budget/error.log")
  most=$((1048576 + 97 * (t1 - t0 + 1) + 600))
  within=no
  [ "$n" -ge $((1048576 - 505)) ] && [ "$n" -le "$most" ] && within=yes
  check "3 MiB at once: $n bytes written in $((t1 - t0)) s, the first MiB and at most $most" yes "$within"
  check "the first lines are the ones written" "0001 0002" "$(head -n 2 "$s/budget/error.log" | cut -d' ' -f1 | tr '\n' ' ' | sed 's/ $//')"
}

"case_$case"
echo "$case: $failures failed"
[ "$failures" -eq 0 ]
