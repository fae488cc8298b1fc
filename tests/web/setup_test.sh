#!/bin/sh
# tempcomp-web-setup (deploy/tempcomp-web-setup.in, as configured in the build): what it
# makes on a first start, that a second start changes nothing, and how it refuses.
# Also: hostile files it finds, --hosts, the command killed at every step, a full disk, and
# (as root) a symbolic-link race in a folder of another user.
# Writes only under RUN_DIR and a temporary folder. As root the server user is www-data,
# else the caller.
# usage: setup_test.sh SETUP RUN_DIR

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  --full-disk) ;;
  -*) echo "setup_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
if [ "${1:-}" = --full-disk ]; then full_disk=1; shift; else full_disk=0; fi
setup=$1 run=$2
if [ "$full_disk" -eq 0 ]; then rm -rf "$run"; mkdir -p "$run"; fi
run=$(cd "$run" && pwd)
case "$setup" in /*) ;; *) setup=$PWD/$setup ;; esac
failures=0
check() {
  if [ "$2" = "$3" ]; then printf 'ok   %s\n' "$1"
  else printf 'FAIL %s\n    expected: %s\n    got:      %s\n' "$1" "$2" "$3"; failures=$((failures + 1)); fi
}
if [ "$(id -u)" -eq 0 ]; then user=www-data group=www-data; else user=$(id -un) group=$(id -gn); fi
owner=$(id -un)
expected_users() { printf 'admin:tempcomp:%s' "$(printf 'admin:tempcomp:%s' "$1" | md5sum | cut -d' ' -f1)"; }

# sound DIR PASSWORD: what under DIR is broken, one word each; "sound" when each file is
# either missing or whole (key and certificate a pair, users line of PASSWORD) and no
# temporary folder is left next to them.
sound() {
  r=""
  if [ -e "$1/tls/key.pem" ]; then
    openssl pkey -in "$1/tls/key.pem" -noout 2>/dev/null && [ "$(stat -c %a "$1/tls/key.pem")" = 600 ] || r="$r key"
  fi
  if [ -e "$1/tls/cert.pem" ]; then
    [ "$(openssl pkey -in "$1/tls/key.pem" -pubout 2>/dev/null || echo none)" = \
      "$(openssl x509 -in "$1/tls/cert.pem" -noout -pubkey 2>/dev/null || echo bad)" ] || r="$r cert"
  fi
  if [ -e "$1/users" ]; then
    [ "$(cat "$1/users")" = "$(expected_users "$2")" ] && [ "$(stat -c %a "$1/users")" = 640 ] || r="$r users"
  fi
  if [ -e "$1/log" ]; then
    [ -d "$1/log" ] && [ "$(stat -c '%a %U' "$1/log")" = "750 $user" ] || r="$r log"
  fi
  echo "${r:- sound}" | sed 's/^ //'
}
# complete_set DIR PASSWORD: "complete" when all four are there and sound, and no temporary
# folder is left next to them.
complete_set() {
  for f in tls/key.pem tls/cert.pem users log; do [ -e "$1/$f" ] || { echo "no $f"; return; }; done
  [ -z "$(find "$1" -name '.tempcomp-web-setup.*')" ] || { echo leftover; return; }
  c=$(sound "$@"); [ "$c" = sound ] && echo complete || echo "$c"
}

# paths DIR: the options that put every file under DIR.
paths() { echo "--cert $1/tls/cert.pem --key $1/tls/key.pem --users $1/users --log-dir $1/log --user $user --group $group"; }
# state DIR: modes, owners and contents of what was made, one line each.
state() {
  for f in tls/key.pem tls/cert.pem users log; do
    if [ -e "$1/$f" ]; then
      printf '%s %s %s\n' "$f" "$(stat -c '%a %U:%G' "$1/$f")" "$( [ -d "$1/$f" ] || md5sum <"$1/$f" | cut -c1-8)"
    else
      printf '%s missing\n' "$f"
    fi
  done
}

# --- a full disk (a tiny tmpfs of this test's own): it fails and says so, or makes a
# whole set; either way what it leaves is sound, and with room again the next run completes.
if [ "$full_disk" -eq 1 ]; then
  # As real root, www-data; in a user namespace only our own ids exist (root inside).
  user=$(id -un) group=$(id -gn)
  [ -n "${SERVER_USER:-}" ] && user=$SERVER_USER group=$SERVER_GROUP
  # The tmpfs is filled up, then K pages or K inodes are freed; with room again means
  # the fillers are removed.
  for row in "pages 0" "pages 1" "pages 2" "pages 3" "inodes 0" "inodes 1" "inodes 2" "inodes 3" "inodes 4" "inodes 5" \
             "inodes 6" "inodes 7" "inodes 8" "inodes 10"; do
    kind=${row% *} k=${row#* } d=$run/disk-$kind-$k
    mkdir -p "$d" && mount -t tmpfs -o size=64k,nr_inodes=64,mode=755 tempcomp-test "$d" ||
      { check "$row: mounted" 0 1; continue; }
    mkdir "$d/.fill"
    if [ "$kind" = pages ]; then
      cat /dev/zero >"$d/.fill/pages" 2>/dev/null
      truncate -s "-$((k * 4096))" "$d/.fill/pages"
    else
      i=0; while { true >"$d/.fill/$i"; } 2>/dev/null; do i=$((i + 1)); done
      while [ "$k" -gt 0 ]; do i=$((i - 1)) k=$((k - 1)); rm "$d/.fill/$i"; done
    fi
    # shellcheck disable=SC2046
    printf 'pw\n' | sh "$setup" $(paths "$d") >"$run/out" 2>&1; rc=$?
    said=$(grep -c 'could not\|problem' "$run/out")
    check "disk full, $row free: exit 0, or non-zero saying why (rc $rc)" yes \
      "$( { [ "$rc" -eq 0 ] && [ "$said" -eq 0 ]; } || { [ "$rc" -ne 0 ] && [ "$said" -ge 1 ]; } && echo yes || cat "$run/out")"
    if [ "$rc" -eq 0 ]; then check "disk full, $row free: success means a complete set" complete "$(complete_set "$d" pw)"
    else check "disk full, $row free: what is left is sound" sound "$(sound "$d" pw)"; fi
    rm -rf "$d/.fill"
    # shellcheck disable=SC2046
    printf 'pw\n' | sh "$setup" $(paths "$d") >"$run/out" 2>&1; rc=$?
    check "disk full, $row free: with room, the next run completes the set" "0 complete" "$rc $(complete_set "$d" pw)"
    umount "$d"
  done
  echo "full disk: $failures failed"
  exit "$failures"
fi
# --- first start with --generate, then a second one
d=$run/generate
# shellcheck disable=SC2046
out=$(sh "$setup" --generate --hosts "device.local, 10.1.2.3" $(paths "$d") </dev/null); rc=$?
check "--generate: succeeds" 0 "$rc"
check "key 0600, cert 0644, users 0640 $owner:$group, log folder $user:$group" \
  "tls/key.pem 600 $owner:$(id -gn) | tls/cert.pem 644 $owner:$(id -gn) | users 640 $owner:$group | log 750 $user:$group" \
  "$(state "$d" | cut -d' ' -f1-3 | paste -sd'|' | sed 's/|/ | /g')"
password=$(printf '%s\n' "$out" | sed -n 's/.*password of admin is \([^ ]*\) .*/\1/p')
check "the password: 32 hex digits (128 bits), printed once" "32 1" \
  "$(printf '%s' "$password" | tr -cd '0-9a-f' | wc -c) $(printf '%s\n' "$out" | grep -c "$password")"
check "users file: admin, realm tempcomp, the password's digest" \
  "admin:tempcomp:$(printf 'admin:tempcomp:%s' "$password" | md5sum | cut -d' ' -f1)" "$(cat "$d/users")"
check "certificate: localhost, the loopback addresses and --hosts" \
  "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, DNS:device.local, IP Address:10.1.2.3" \
  "$(openssl x509 -in "$d/tls/cert.pem" -noout -ext subjectAltName | sed -n 2p | sed 's/^ *//')"
check "certificate: matches the key" \
  "$(openssl pkey -in "$d/tls/key.pem" -pubout | md5sum)" "$(openssl x509 -in "$d/tls/cert.pem" -noout -pubkey | md5sum)"
check "prints the certificate's fingerprint" \
  "$(openssl x509 -in "$d/tls/cert.pem" -noout -fingerprint -sha256)" "$(printf '%s\n' "$out" | grep -i '^sha256 Fingerprint=')"
before=$(state "$d")
# shellcheck disable=SC2086
out=$(printf 'another\n' | sh "$setup" --generate $(paths "$d")); rc=$?
check "second start: succeeds, says and prints nothing" "0 " "$rc $out"
check "second start: every file as it was" "$before" "$(state "$d")"

# --- the password from standard input; what is there is kept
d=$run/stdin
mkdir -p "$d/log"; chmod 700 "$d/log"
# shellcheck disable=SC2086
printf 'pass word:1\n' | sh "$setup" $(paths "$d") >/dev/null; rc=$?
check "password from standard input: succeeds" 0 "$rc"
check "users file: the digest of the first line, spaces and colons kept" \
  "admin:tempcomp:$(printf 'admin:tempcomp:pass word:1' | md5sum | cut -d' ' -f1)" "$(cat "$d/users")"
check "an existing log folder keeps its mode" 700 "$(stat -c %a "$d/log")"
# shellcheck disable=SC2086
printf 'last line without its end' | sh "$setup" --users "$d/users2" $(paths "$d" | sed 's/--users [^ ]*//') >/dev/null
check "a last line without its line end counts" \
  "admin:tempcomp:$(printf 'admin:tempcomp:last line without its end' | md5sum | cut -d' ' -f1)" "$(cat "$d/users2")"

# --- a new password: --replace-login replaces our login by rename, other lines kept;
# without it the existing file is kept and the run says so
d=$run/replace
digest() { printf '%s:tempcomp:%s' "$1" "$2" | md5sum | cut -d' ' -f1; }
# shellcheck disable=SC2086
printf 'first\n' | sh "$setup" $(paths "$d") >/dev/null
echo "operator:tempcomp:$(digest operator theirs)" >>"$d/users"
before=$(cat "$d/users") inode=$(stat -c %i "$d/users")
# shellcheck disable=SC2086
out=$(printf 'second\n' | sh "$setup" $(paths "$d")); rc=$?
check "users file there, no --replace-login: kept, and said so" "0 $before 1" \
  "$rc $(cat "$d/users") $(printf '%s\n' "$out" | grep -c 'kept the users file')"
# shellcheck disable=SC2086
out=$(printf 'second\n' | sh "$setup" --replace-login $(paths "$d")); rc=$?
check "--replace-login: the new digest, the other login kept, 0640, said so" \
  "0 operator:tempcomp:$(digest operator theirs) admin:tempcomp:$(digest admin second) 640 1" \
  "$rc $(cat "$d/users" | paste -sd' ') $(stat -c %a "$d/users") $(printf '%s\n' "$out" | grep -c "replaced the login of admin in $d/users")"
check "--replace-login: a new file renamed into place, no temporary folder left" "new none" \
  "$([ "$(stat -c %i "$d/users")" != "$inode" ] && echo new || echo same) $(find "$d" -name '.tempcomp-web-setup.*' | grep -c . | sed 's/^0$/none/')"
# The server reads the file at any moment: no instant without it (no remove, then rename).
# shellcheck disable=SC2086
check "--replace-login: the users file only ever renamed over, never removed first" "renamed-in" \
  "$(printf 'second\n' | python3 "$(dirname "$0")/dir_events.py" "$d" users sh "$setup" --replace-login $(paths "$d") | tail -n 1)"
# --login names whose line goes: that login's in our realm, no other login's or realm's.
echo "operator:other:$(digest operator elsewhere)" >>"$d/users"
# shellcheck disable=SC2046
printf 'mine\n' | sh "$setup" --replace-login --login operator $(paths "$d") >/dev/null; rc=$?
check "--replace-login --login operator: its line replaced, admin's and another realm's kept" \
  "0 admin:tempcomp:$(digest admin second) operator:other:$(digest operator elsewhere) operator:tempcomp:$(digest operator mine)" \
  "$rc $(sort "$d/users" | paste -sd' ')"
# shellcheck disable=SC2086
out=$(printf 'third\n' | sh "$setup" --replace-login --users "$d/new-users" $(paths "$d" | sed 's/--users [^ ]*//')); rc=$?
check "--replace-login without a users file: makes it" "0 admin:tempcomp:$(digest admin third)" "$rc $(cat "$d/new-users")"
chmod 666 "$d/users"
# shellcheck disable=SC2086
printf 'fourth\n' | sh "$setup" --replace-login $(paths "$d") >/dev/null 2>"$run/err"; rc=$?
check "--replace-login of a users file open to others: refused, unchanged" "1 admin:tempcomp:$(digest admin second)" \
  "$rc $(grep '^admin:' "$d/users")"

# --- options that change what is made: the certificate's lifetime, the login, the paths
# lifetime CERT: the days from now to notAfter, rounded (the certificate was just made).
lifetime() {
  b=$(date -u -d "$(openssl x509 -in "$1" -noout -enddate | cut -d= -f2)" +%s)
  echo $(((b - $(date -u +%s) + 43200) / 86400))
}
check "default: the certificate ends on 9999-12-31" "notAfter=Dec 31 23:59:59 9999 GMT" "$(openssl x509 -in "$run/generate/tls/cert.pem" -noout -enddate)"
d=$run/options
# shellcheck disable=SC2046
printf 'pw\n' | sh "$setup" --days 2 --login operator $(paths "$d") >/dev/null; rc=$?
check "--days 2 --login operator: succeeds, a certificate of 2 days, the users file's user" \
  "0 2 operator:tempcomp:$(printf 'operator:tempcomp:pw' | md5sum | cut -d' ' -f1)" \
  "$rc $(lifetime "$d/tls/cert.pem") $(cat "$d/users")"
# --days at its ends: 1 up to the last day before 10000-01-01, leading zeros read as
# decimal; 0, a day more, or a number too long for the shell refused before anything is made.
# The clock stopped at noon (faketime -f): the command's "now" is the test's, a day's end
# far away.
command -v faketime >/dev/null || { echo "setup: faketime is missing (scripts/install-deps.sh test)"; exit 1; }
at='2030-06-15 12:00:00'
T=$(date -u -d "$at" +%s)
last=$(((253402300799 - T) / 86400))
while IFS='|' read -r n expected; do
  d=$run/days-$n
  # shellcheck disable=SC2046
  out=$(faketime -f "$at" sh "$setup" --generate --days "$n" $(paths "$d") 2>&1 </dev/null); rc=$?
  if [ "$expected" = refused ]; then
    check "--days $n: refused, says so, nothing made" "1 1 tls/key.pem missing" \
      "$rc $(printf '%s\n' "$out" | grep -c "^tempcomp-web-setup: --days: '$n' is not") $(state "$d" | head -n 1)"
  else
    check "--days $n: ends $expected days from the command's now" \
      "0 notAfter=$(date -u -d "@$((T + expected * 86400))" '+%b %e %H:%M:%S %Y GMT')" \
      "$rc $(openssl x509 -in "$d/tls/cert.pem" -noout -enddate 2>&1)"
  fi
done <<EOF
0|refused
00030|30
$last|$last
$((last + 1))|refused
123456789012345678901|refused
EOF
# shellcheck disable=SC2046
check "--print-paths: the four paths in use, nothing made" \
  "cert=$run/p/c.pem key=$run/p/k.pem users=$run/p/u log_dir=$run/p/l|" \
  "$(sh "$setup" --cert "$run/p/c.pem" --key "$run/p/k.pem" --users "$run/p/u" --log-dir "$run/p/l" --print-paths | paste -sd' ')|$(ls "$run/p" 2>/dev/null)"

# --- the site file's values win over the settings blocks', read as lighttpd reads them: for
# each way of writing a line, the paths the set-up uses are those lighttpd -p resolves
# from the same two blocks and the same site file. The built command, its three files'
# paths moved under the run folder (installed they are under /etc).
s=$run/site
mkdir -p "$s"
sed -e "s#^standalone=.*#standalone=\"$s/lighttpd.conf\"#" -e "s#^snippet=.*#snippet=\"$s/snippet.conf\"#" \
  -e "s#^site=.*#site=\"$s/site.conf\"#" "$setup" >"$s/setup"
printf '## Settings\nvar.tempcomp_tls_cert   = "/block/cert.pem"\nvar.tempcomp_tls_key    = "/block/key.pem"\nvar.tempcomp_log_dir    = "/block/log"\n## End of settings\n' \
  >"$s/lighttpd.conf"
printf '## Settings\nvar.tempcomp_users   = "/block/users"\n## End of settings\ninclude "%s"\n' "$s/site.conf" >"$s/snippet.conf"
# lighttpd's view: both blocks, then the site file, as the standalone configuration has them.
printf 'include "%s"\ninclude "%s"\nserver.document-root = "/"\n' "$s/lighttpd.conf" "$s/snippet.conf" >"$s/server.conf"
tab=$(printf '\t')
while IFS='|' read -r what lines; do
  # shellcheck disable=SC2059 # the rows' \n are the site file's line ends
  printf "$lines" >"$s/site.conf"
  server=$(lighttpd -p -f "$s/server.conf" 2>&1 | sed -n 's/^ *var\.tempcomp_\(tls_cert\|tls_key\|log_dir\|users\) *= *"\(.*\)"$/\1=\2/p' |
    sed 's/^tls_//' | sort | paste -sd' ')
  ours=$(sh "$s/setup" --print-paths | sort | paste -sd' ')
  check "site file, $what: the paths lighttpd reads" "$server" "$ours"
done <<EOF
none, the blocks' values|
the README's aligned form|var.tempcomp_users      := "/data/tempcomp/users"\nvar.tempcomp_tls_cert   := "/data/tempcomp/tls/cert.pem"\n
no spaces|var.tempcomp_log_dir:="/data/log"\n
a value given twice: the last|var.tempcomp_tls_key := "/first/key.pem"\nvar.tempcomp_tls_key := "/last/key.pem"\n
space, semicolon, hash, quote and non-ASCII in a path|var.tempcomp_users := "/data/t dir;#1'x/ü/users"\n
a comment after the value|var.tempcomp_users := "/data/users" # moved\n
indented, a tab before :=|  var.tempcomp_users := "/data/users"\nvar.tempcomp_tls_cert$tab:= "/data/cert.pem"\n
a commented line and a longer name: neither|# var.tempcomp_users := "/no/users"\nvar.tempcomp_users_old := "/no/users"\n
EOF

# --- the password typed at a terminal: asked for, not shown, the terminal left as it was
d=$run/terminal
# shellcheck disable=SC2046
out=$(python3 "$(dirname "$0")/tty_run.py" "Password for admin: " "typed secret" sh "$setup" $(paths "$d")); rc=$?
check "terminal: succeeds, the prompt once, echo off before typing and on again after" \
  "0 1 echo-off-before-typing=yes echo-after=on" \
  "$rc $(printf '%s\n' "$out" | grep -c '^Password for admin: ') $(printf '%s\n' "$out" | grep '^echo-' | paste -sd' ')"
check "terminal: the typed password never shown" 0 "$(printf '%s\n' "$out" | grep -c 'typed secret')"
check "terminal: users file of the typed line" "$(expected_users 'typed secret')" "$(cat "$d/users" 2>/dev/null)"

# --- the password typed at a terminal again, through script(1)'s pseudo-terminal: the prompt on
# standard error, the line as typed (spaces kept), and the terminal's echo back on after.
d=$run/terminal-script
# shellcheck disable=SC2046
tty_out=$(printf ' typed pw \n' | script -qec "sh '$setup' $(paths "$d") >'$run/tty-out' 2>'$run/tty-err'; echo rc=\$?; stty -a" /dev/null)
check "terminal: succeeds, prompts on standard error, echo on again after" "rc=0|Password for admin: |echo" \
  "$(printf '%s\n' "$tty_out" | grep -o '^rc=[0-9]*' | head -n 1)|$(head -c 20 "$run/tty-err")|$(printf '%s\n' "$tty_out" | grep -o '[-]*echo ' | head -n 1 | tr -d ' ')"
check "terminal: the digest of the line as typed" "$(expected_users ' typed pw ')" "$(cat "$d/users")"

# --- --login: the user named in the users file and its digest; what htdigest cannot hold refused
while IFS='|' read -r login expected; do
  d=$run/login-$(printf '%s' "$login" | tr -c 'a-zA-Z0-9' _)
  # shellcheck disable=SC2046
  printf 'pw\n' | sh "$setup" --login "$login" $(paths "$d") >/dev/null 2>"$run/err"; rc=$?
  if [ "$expected" = refused ]; then
    check "--login '$login': refused, no users file" "1 missing" "$rc $(state "$d" | sed -n 's/^users //p')"
  else
    check "--login '$login': its line" "0 $login:tempcomp:$(printf '%s:tempcomp:pw' "$login" | md5sum | cut -d' ' -f1)" \
      "$rc $(cat "$d/users" 2>&1)"
  fi
done <<'EOF2'
operator|made
Ops.Team-2|made
a:b|refused
a b|refused
|refused
EOF2

# --- refusals: nothing half made
for row in "empty password|printf '\\n'" "no input|true"; do
  what=${row%%|*} feed=${row#*|}
  d=$run/refused-$(echo "$what" | tr ' ' -)
  # shellcheck disable=SC2086
  sh -c "$feed" | sh "$setup" $(paths "$d") >/dev/null 2>"$run/err"; rc=$?
  check "$what: refused, no users file" "1 missing" "$rc $(state "$d" | sed -n 's/^users //p')"
  check "$what: says why" 1 "$(grep -c 'password' "$run/err")"
done
# A whole certificate, not junk: a readable one must be refused for its missing key alone.
d=$run/cert-without-key
mkdir -p "$d/tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null \
  -subj /CN=localhost -days 1 -out "$d/tls/cert.pem" 2>/dev/null
chmod 644 "$d/tls/cert.pem"
cert_before=$(md5sum <"$d/tls/cert.pem")
# shellcheck disable=SC2086
sh "$setup" --generate $(paths "$d") >/dev/null 2>"$run/err"; rc=$?
check "a certificate without its key: refused, said why, certificate kept, nothing made" \
  "1 1 $cert_before missing missing missing" \
  "$rc $(grep -c "$d/tls/cert.pem: exists but its key" "$run/err") $(md5sum <"$d/tls/cert.pem") $(state "$d" | sed -n 's/^\(tls\/key.pem\|users\|log\) //p' | paste -sd' ')"

# --- hostile files it finds: each refused with its path and what is wrong, nothing changed
base=$run/base
# shellcheck disable=SC2046
sh "$setup" --generate $(paths "$base") >/dev/null </dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null \
  -subj /CN=other -days 1 -out "$run/other-cert.pem" 2>/dev/null
K=tls/key.pem C=tls/cert.pem U=users L=log
# what | who can make it (any, root, user) | what it does in $d | the path | what is said
while IFS='|' read -r what who mutate path said; do
  [ -n "$what" ] || continue
  case "$who" in root) [ "$(id -u)" -eq 0 ] || continue ;; user) [ "$(id -u)" -ne 0 ] || continue ;; esac
  d=$run/hostile-$(echo "$what" | tr ' ' -)
  cp -a "$base" "$d"
  eval "$mutate" || { check "$what: made" 0 1; continue; }
  before=$(cd "$d" && find . -printf '%p %m %u %s %y\n' | sort)
  # shellcheck disable=SC2046
  printf 'pw\n' | sh "$setup" $(paths "$d") >/dev/null 2>"$run/err"; rc=$?
  check "$what: refused, the path and why" "1 $d/$path: $said" "$rc $(grep -o "$d/$path: $said" "$run/err" | head -n 1)"
  check "$what: nothing changed" "$before" "$(cd "$d" && find . -printf '%p %m %u %s %y\n' | sort)"
done <<EOF
key readable by others|any|chmod 644 "\$d/$K"|$K|mode 644 is too open
key writable by its group|any|chmod 620 "\$d/$K"|$K|mode 620 is too open
key of another user|root|chown nobody "\$d/$K"|$K|belongs to nobody
key empty|any|: >"\$d/$K"|$K|is empty
key unreadable|user|chmod 000 "\$d/$K"|$K|cannot be read
key not a key|any|echo junk >"\$d/$K"|$K|is not a private key
key a symbolic link to a key|any|mv "\$d/$K" "\$d/key.real" && ln -s ../key.real "\$d/$K"|$K|is a symbolic link
key a dangling symbolic link|any|rm "\$d/$K" && ln -s nowhere "\$d/$K"|$K|is a symbolic link
key a folder|any|rm "\$d/$K" && mkdir "\$d/$K"|$K|is a folder where a file should be
key a pipe|any|rm "\$d/$K" && mkfifo "\$d/$K"|$K|is not a regular file
key with a second name|any|ln "\$d/$K" "\$d/key.other"|$K|has 2 hard links
cert writable by others|any|chmod 666 "\$d/$C"|$C|mode 666 is too open
cert of another user|root|chown nobody "\$d/$C"|$C|belongs to nobody
cert empty|any|: >"\$d/$C"|$C|is empty
cert not a certificate|any|echo junk >"\$d/$C"|$C|is not a certificate
cert of another key|any|cat "$run/other-cert.pem" >"\$d/$C"|$C|is not the certificate of the key
cert a symbolic link|any|mv "\$d/$C" "\$d/cert.real" && ln -s ../cert.real "\$d/$C"|$C|is a symbolic link
users writable by everyone|any|chmod 666 "\$d/$U"|$U|mode 666 is too open
users writable by its group|any|chmod 660 "\$d/$U"|$U|mode 660 is too open
users readable by others|any|chmod 644 "\$d/$U"|$U|mode 644 is too open
users of another user|root|chown nobody "\$d/$U"|$U|belongs to nobody
users empty|any|: >"\$d/$U"|$U|is empty
users a folder|any|rm "\$d/$U" && mkdir "\$d/$U"|$U|is a folder where a file should be
users a symbolic link|any|ln -s /etc/passwd "\$d/u" && mv "\$d/u" "\$d/$U"|$U|is a symbolic link
users with a line of another kind|any|echo 'root:x:0:0::/root:/bin/sh' >>"\$d/$U"|$U|has a line that is not user:realm:digest
users of another realm only|any|sed -i 's/:tempcomp:/:other:/' "\$d/$U"|$U|has no user of the realm
log a file|any|rmdir "\$d/$L" && echo x >"\$d/$L"|$L|is a file where the log folder should be
log a symbolic link|any|rmdir "\$d/$L" && ln -s . "\$d/$L"|$L|is a symbolic link
log writable by everyone|any|chmod 777 "\$d/$L"|$L|mode 777 lets everyone write
log of another user|root|chown nobody "\$d/$L"|$L|belongs to nobody
EOF
# What is sound but not as made is kept: a key its group may read, a log folder of ours.
d=$run/kept
cp -a "$base" "$d"; chmod 640 "$d/$K"; chown -R "$(id -u)" "$d/$L" 2>/dev/null
before=$(state "$d")
# shellcheck disable=SC2086
sh "$setup" $(paths "$d") >/dev/null 2>"$run/err" </dev/null; rc=$?
check "a key its group may read, a log folder of the caller: kept, exit 0" "0 $before" "$rc $(state "$d")"
d=$run/several
cp -a "$base" "$d"; chmod 644 "$d/$K"; rm "$d/$U"; mkdir "$d/$U"
# shellcheck disable=SC2086
printf 'pw\n' | sh "$setup" $(paths "$d") >/dev/null 2>"$run/err"; rc=$?
check "two problems: both said, exit 1" "1 2" "$rc $(grep -c "^tempcomp-web-setup: $d/" "$run/err")"

# --- --hosts: host names and IP literals only, nothing expanded (run in a folder of files)
mkdir -p "$run/names"; : >"$run/names/evil.example"; : >"$run/names/x.y"
while IFS='|' read -r hosts expected; do
  d=$run/hosts-$(printf '%s' "$hosts" | tr -c 'a-zA-Z0-9.' _)
  # shellcheck disable=SC2046
  out=$(cd "$run/names" && sh "$setup" --generate --hosts "$hosts" $(paths "$d") 2>&1 </dev/null); rc=$?
  case "$expected" in
    refused*)
      check "--hosts '$hosts': refused, nothing made" "1 ${expected#refused } $(printf 'tls/key.pem missing\ntls/cert.pem missing\nusers missing\nlog missing')" \
        "$rc $(printf '%s\n' "$out" | grep -o "'[^']*' is not" | head -n 1) $(state "$d")" ;;
    *)
      check "--hosts '$hosts': in the certificate" "0 DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1$expected" \
        "$rc $(openssl x509 -in "$d/tls/cert.pem" -noout -ext subjectAltName 2>&1 | sed -n 2p | sed 's/^ *//')" ;;
  esac
done <<'EOF'
*|refused '*' is not
*.example|refused '*.example' is not
x.?|refused 'x.?' is not
a_b|refused 'a_b' is not
-lead|refused '-lead' is not
trail-|refused 'trail-' is not
dot.|refused 'dot.' is not
a/b|refused 'a/b' is not
1.2.3|refused '1.2.3' is not
256.1.1.1|refused '256.1.1.1' is not
010.0.0.1|refused '010.0.0.1' is not
10.0.0.01|refused '10.0.0.01' is not
fe80::1%eth0|refused 'fe80::1%eth0' is not
ok.example,DNS:evil.example|refused 'DNS:evil.example' is not
Device-1.Local	b|, DNS:Device-1.Local, DNS:b
fe80::1, ::ffff:10.0.0.1|, IP Address:FE80:0:0:0:0:0:0:1, IP Address:0:0:0:0:0:FFFF:A00:1
10.0.0.255 x|, IP Address:10.0.0.255, DNS:x
0.0.0.0 10.0.0.0|, IP Address:0.0.0.0, IP Address:10.0.0.0
device.local device|, DNS:device.local, DNS:device
10.0.0.10 10.0.0.1|, IP Address:10.0.0.10, IP Address:10.0.0.1
Dev dev,DEV 127.0.0.1 ::1|, DNS:Dev
bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.example aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example|, DNS:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.example, DNS:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example
EOF

# --- the symbolic-link race (real root): the users file and the log folder are in a folder
# of another user, who swaps every entry the set-up makes there for a symbolic link to a
# file or folder of root's while the set-up runs again and again. Nothing of root's changes.
if [ "$(id -u)" -eq 0 ] && [ "$(awk '{print $1, $2, $3}' /proc/self/uid_map)" = "0 0 4294967295" ] &&
   id nobody >/dev/null 2>&1; then
  race=$(mktemp -d)   # not under the run folder: that may be in root's 0700 home
  chmod 755 "$race"
  mkdir "$race/theirs" "$race/victim"
  chown nobody "$race/theirs"; chmod 700 "$race/victim"
  echo secret >"$race/victim/secret"; chmod 600 "$race/victim/secret"
  cp -a "$base/tls" "$race/tls"
  victim() { find "$race/victim" -printf '%p %m %u %g %s %n\n' | sort; md5sum <"$race/victim/secret"; }
  before=$(victim)
  mkfifo "$race/ready"; chmod 666 "$race/ready"
  exec 3<>"$race/ready"
  # shellcheck disable=SC2016
  setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c '
    cd "$1/theirs" || { echo cannot >"$1/ready"; exit 1; }
    swaps=0 rounds=0
    while [ -d "/proc/$2" ]; do   # never outlives the test
      for e in .tempcomp-web-setup.* users log; do
        [ -e "$e" ] && [ ! -L "$e" ] || continue
        case "$e" in users) to=$1/victim/secret ;; *) to=$1/victim ;; esac
        mv -f "$e" "moved.$swaps.$rounds" 2>/dev/null && ln -s "$to" "$e" 2>/dev/null && swaps=$((swaps + 1))
      done
      # Their own links go again, so that later runs get as far as making the files.
      [ -L users ] && rm -f users log
      rounds=$((rounds + 1))
      [ "$rounds" -eq 1 ] && echo ready >"$1/ready"
      echo "$swaps" >count.new && mv -f count.new count
    done' attacker "$race" "$$" &
  apid=$!
  read -r started <&3
  runs=0 made=0
  if [ "$started" = ready ]; then
    while [ "$runs" -lt 300 ]; do
      find "$race/theirs" -mindepth 1 -maxdepth 1 ! -name 'count*' -exec rm -rf {} + 2>/dev/null
      printf 'pw\n' | sh "$setup" --cert "$race/tls/cert.pem" --key "$race/tls/key.pem" \
        --users "$race/theirs/users" --log-dir "$race/theirs/log" --user "$user" --group "$group" \
        >/dev/null 2>&1 && made=$((made + 1))
      runs=$((runs + 1))
    done
  fi
  kill "$apid"; wait "$apid" 2>/dev/null
  exec 3<&-
  swaps=$(cat "$race/theirs/count" 2>/dev/null || echo 0)
  echo "symlink race: $runs runs of the set-up ($made made both), $swaps swaps by the other user"
  check "symlink race: the other user was at work" ready "$started$( [ "$swaps" -gt 0 ] || echo ', but no swap')"
  check "symlink race: root's file and folder unchanged after $runs runs" "$before" "$(victim)"
  rm -rf "$race"
else
  echo "skipped: the symbolic-link race needs the real root and the user nobody"
fi

check "--help: describes it" 0 "$(sh "$setup" --help | grep -q -e '--generate'; echo $?)"
check "an unknown option: usage, exit 2" 2 "$(sh "$setup" --bogus >/dev/null 2>&1; echo $?)"
# --new-key alone would make a first set and drop the ask for a new key without a word.
d=$run/new-key-alone
# shellcheck disable=SC2046
printf 'pw\n' | sh "$setup" --new-key $(paths "$d") >/dev/null 2>"$run/err"; rc=$?
check "--new-key without --renew: refused, said why, nothing made" "1 1 tls/key.pem missing" \
  "$rc $(grep -c -e '--new-key goes with --renew' "$run/err") $(state "$d" | head -n 1)"


if [ "$(id -u)" -eq 0 ] && [ "$(awk '{print $1, $2, $3}' /proc/self/uid_map)" = "0 0 4294967295" ]; then
  SERVER_USER=$user SERVER_GROUP=$group unshare --mount --propagation private sh "$0" --full-disk "$setup" "$run"
else
  unshare --map-root-user --mount --propagation private sh "$0" --full-disk "$setup" "$run"
fi
failures=$((failures + $?))

# --- killed at every step: each command that changes something is a shim that, at its
# Nth call, kills the whole set-up (SIGKILL, its process group) before it runs. The shims
# also log each call, and (PLANT) act as someone else would at the same moment: put a file
# at the name being linked, or swap the new private folder for a link to another folder.
shims=$run/shims
mkdir -p "$shims"
cat >"$shims/shim" <<'EOF'
#!/bin/sh
name=${0##*/}
n=$(($(cat "$KILL_COUNT") + 1)); echo "$n" >"$KILL_COUNT"
echo "$name $*" >>"$KILL_COUNT.log"
[ "$n" = "$KILL_AT" ] && kill -KILL 0
if [ "$name" = "${PLANT:-}" ]; then
  m=$(($(cat "$KILL_COUNT.$name" 2>/dev/null || echo 0) + 1)); echo "$m" >"$KILL_COUNT.$name"
  if [ "$m" = "$PLANT_NTH" ]; then
    case "$name" in
      mktemp) t=$(PATH=$REAL_PATH mktemp "$@") || exit 1
        PATH=$REAL_PATH mv "$t" "$t.moved" && PATH=$REAL_PATH ln -s "$PLANT_TO" "$t" && echo "$t"
        exit ;;
      mv) for last; do :; done; mkdir -m 711 "$last" ;;   # an empty folder rename(2) could replace
      *) for last; do :; done; echo theirs >"$last" ;;
    esac
  fi
fi
PATH=$REAL_PATH exec "$name" "$@"
EOF
chmod 755 "$shims/shim"
for c in openssl mkdir mktemp chown chgrp chmod ln mv rm rmdir sync; do ln -sf shim "$shims/$c"; done
# killed_run DIR N: the set-up with the password "pw", killed at the Nth changing command.
killed_run() {
  echo 0 >"$run/count"; rm -f "$run/count".*
  # shellcheck disable=SC2046
  ( printf 'pw\n' | KILL_COUNT=$run/count KILL_AT=$2 REAL_PATH=$PATH PATH=$shims:$PATH \
      setsid -w sh "$setup" $(paths "$1") >"$run/out" 2>&1 ) 2>/dev/null
}
killed_run "$run/kill-none" 0; rc=$?
steps=$(cat "$run/count")
check "unkilled through the shims: a complete set ($steps changing commands)" "0 complete" "$rc $(complete_set "$run/kill-none" pw)"
check "each file synced, then linked (a folder moved without replacing), then its folder synced" \
  "sync new|ln -T new ../key.pem|sync ..|sync new|ln -T new ../cert.pem|sync ..|sync new|mv -n -T new ../log|sync ..|sync new|ln -T new ../users|sync .." \
  "$(grep -E '^(sync|ln|mv) ' "$run/count.log" | paste -sd'|')"
check "owners and modes set only on the new file in the private folder, never by path" "" \
  "$(grep -E '^(chown|chgrp|chmod) ' "$run/count.log" | grep -v ' new$')"
# With a small device's tools (busybox's shell, ln, mv, sync, stat, mktemp, ...): the
# same first start, and the same refusals when a name is taken meanwhile (below).
bb=$run/busybox
mkdir -p "$bb"
for c in sh ln mv sync stat mktemp mkdir chown chgrp chmod rm rmdir cat grep dirname basename od tr md5sum cut id; do
  ln -sf "$(command -v busybox)" "$bb/$c"
done
d=$run/busybox-set
# shellcheck disable=SC2046
printf 'pw\n' | PATH=$bb:$PATH busybox sh "$setup" $(paths "$d") >/dev/null 2>"$run/err"; rc=$?
check "busybox tools: a complete set" "0 complete" "$rc $(complete_set "$d" pw)"
# Something appears at the name, or the private folder is swapped, while the set-up works.
mkdir -p "$run/plant-victim"; chmod 700 "$run/plant-victim"
while IFS='|' read -r cmd nth path said; do
 for tools in coreutils busybox; do
  d=$run/plant-$tools-$cmd-$nth
  echo 0 >"$run/count"; rm -f "$run/count".*
  real=$PATH; [ "$tools" = busybox ] && real=$bb:$PATH
  # shellcheck disable=SC2046
  printf 'pw\n' | KILL_COUNT=$run/count KILL_AT=0 PLANT=$cmd PLANT_NTH=$nth PLANT_TO=$run/plant-victim \
    REAL_PATH=$real PATH=$shims:$real sh "$setup" $(paths "$d") >/dev/null 2>"$run/err"; rc=$?
  case "$cmd" in
    mktemp) kept="$(ls -A "$run/plant-victim")" ;;
    mv) kept=$( [ "$(stat -c %a "$d/$path")" = 711 ] && echo theirs) ;;
    *) kept=$(cat "$d/$path" 2>&1) ;;
  esac
  check "$tools: $path taken meanwhile ($cmd $nth): refused with its path, theirs kept" \
    "1 $d/$path $said|$( [ "$cmd" = mktemp ] || echo theirs)" \
    "$rc $(grep -o "$d/$path[^:]* $said" "$run/err" | sed 's/\.tempcomp-web-setup\.[^ ]*//' | head -n 1)|$kept"
 done
done <<'EOF'
ln|1|tls/key.pem|appeared while it was made
ln|2|tls/cert.pem|appeared while it was made
mv|1|log|appeared while it was made
ln|3|users|appeared while it was made
mktemp|1|tls/|changed while it was made
EOF
n=1 kills=0 bad=""
while [ "$n" -le "$steps" ]; do
  d=$run/kill-$n
  killed_run "$d" "$n"; rc=$?
  [ "$rc" -eq 137 ] && kills=$((kills + 1))
  left=$(sound "$d" pw)
  grep -q 'made the users file' "$run/out" && [ "$(complete_set "$d" pw)" != complete ] && left="$left said-made"
  # shellcheck disable=SC2046
  printf 'pw\n' | sh "$setup" $(paths "$d") >"$run/out" 2>&1; rc=$?
  next=$(complete_set "$d" pw)
  [ "$left $rc $next" = "sound 0 complete" ] || bad="$bad [step $n: left $left, next run $rc $next]"
  n=$((n + 1))
done
check "killed at each of the $steps steps: left sound, the next run completes the set" "$steps" "$kills$bad"

# --- --renew killed at every step, of a certificate that is due: the key stays, the
# certificate is the old one or the new one, whole and the key's (never missing); the next
# --renew completes. With --new-key: the next --renew leaves a pair. openssl is not
# shimmed here: it only reads, and its pipelines would race for the count.
rshims=$run/renew-shims
mkdir -p "$rshims"
for c in mkdir mktemp chown chgrp chmod ln mv rm rmdir sync; do ln -sf ../shims/shim "$rshims/$c"; done
base=$run/renew-base
# shellcheck disable=SC2046
printf 'pw\n' | sh "$setup" --days 1 $(paths "$base") >/dev/null
old_cert=$(md5sum <"$base/tls/cert.pem")
for mode in --renew "--renew --new-key"; do
  echo 0 >"$run/count"; rm -f "$run/count".*
  d=$run/renew-kill-none; rm -rf "$d"; cp -a "$base" "$d"
  # shellcheck disable=SC2046,SC2086
  ( KILL_COUNT=$run/count KILL_AT=0 REAL_PATH=$PATH PATH=$rshims:$PATH sh "$setup" $mode $(paths "$d") >/dev/null 2>&1 )
  steps=$(cat "$run/count") n=1 kills=0 bad=""
  while [ "$n" -le "$steps" ]; do
    d=$run/renew-kill-$n; rm -rf "$d"; cp -a "$base" "$d"
    echo 0 >"$run/count"; rm -f "$run/count".*
    # shellcheck disable=SC2046,SC2086
    ( KILL_COUNT=$run/count KILL_AT=$n REAL_PATH=$PATH PATH=$rshims:$PATH \
        setsid -w sh "$setup" $mode $(paths "$d") >/dev/null 2>&1 ) 2>/dev/null
    [ $? -eq 137 ] && kills=$((kills + 1))
    left=$(sound "$d" pw)
    [ "$mode" = --renew ] || left=sound   # a new key and the old certificate: the next run renews
    # shellcheck disable=SC2046
    sh "$setup" --renew $(paths "$d") >/dev/null 2>&1; rc=$?
    next="$rc $(complete_set "$d" pw)"
    openssl x509 -in "$d/tls/cert.pem" -noout -checkend 315360000 >/dev/null || next="$next still-due"
    [ "$left $next" = "sound 0 complete" ] || bad="$bad [step $n: left $left, next run $next]"
    n=$((n + 1))
  done
  check "$mode killed at each of its $steps steps: a sound pair left, the next --renew completes" "$steps" "$kills$bad"
done
check "--renew killed: the base was not touched" "$old_cert" "$(md5sum <"$base/tls/cert.pem")"

echo "setup: $failures failed"
[ "$failures" -eq 0 ]
