#!/bin/sh
# tempcomp-web-setup (deploy/tempcomp-web-setup.in, as configured in the build): what it
# makes on a first start, that a second start changes nothing, and how it refuses.
# Writes only under RUN_DIR. As root the server user is www-data, else the caller.
# usage: setup_test.sh SETUP RUN_DIR
set -u
setup=$1 run=$2
rm -rf "$run"; mkdir -p "$run"
failures=0
check() {
  if [ "$2" = "$3" ]; then printf 'ok   %s\n' "$1"
  else printf 'FAIL %s\n    expected: %s\n    got:      %s\n' "$1" "$2" "$3"; failures=$((failures + 1)); fi
}
if [ "$(id -u)" -eq 0 ]; then user=www-data group=www-data; else user=$(id -un) group=$(id -gn); fi
owner=$(id -un)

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

# --- refusals: nothing half made
for row in "empty password|printf '\\n'" "no input|true"; do
  what=${row%%|*} feed=${row#*|}
  d=$run/refused-$(echo "$what" | tr ' ' -)
  # shellcheck disable=SC2086
  sh -c "$feed" | sh "$setup" $(paths "$d") >/dev/null 2>"$run/err"; rc=$?
  check "$what: refused, no users file" "1 missing" "$rc $(state "$d" | sed -n 's/^users //p')"
  check "$what: says why" 1 "$(grep -c 'password' "$run/err")"
done
d=$run/cert-without-key
mkdir -p "$d/tls"; echo cert >"$d/tls/cert.pem"
# shellcheck disable=SC2086
sh "$setup" --generate $(paths "$d") >/dev/null 2>"$run/err"; rc=$?
check "a certificate without its key: refused, certificate kept, no key made" "1 cert missing" "$rc $(cat "$d/tls/cert.pem") $(state "$d" | sed -n 's/^tls\/key.pem //p')"
check "--help: describes it" 0 "$(sh "$setup" --help | grep -q -e '--generate'; echo $?)"
check "an unknown option: usage, exit 2" 2 "$(sh "$setup" --bogus >/dev/null 2>&1; echo $?)"

echo "setup: $failures failed"
[ "$failures" -eq 0 ]
