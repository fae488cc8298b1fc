#!/bin/sh
# Starts the web set-up of a device on this machine: agent_sim (the agent daemon's stand-in)
# and lighttpd with deploy/lighttpd.conf.in filled in, serving www/ and the programs; a
# user with a fresh random password. Then runs COMMAND with
#   TEMPCOMP_URL TEMPCOMP_USER TEMPCOMP_PASSWORD TEMPCOMP_RUN_DIR
# in its environment (TEMPCOMP_RUN_DIR holds agent.log, error.log, cgi-stderr.log,
# lighttpd.conf), and stops both, by their process ids, when COMMAND ends or on
# INT/TERM. Exit status: COMMAND's.
#
# It makes no namespace itself: the caller runs it in one (tests/isolate.sh for tests, a
# private IPC namespace for the demo), so the agent's segments and semaphores go with it.
#
# usage: scripts/web-stack.sh [--bin DIR] [--runner PATH] [--agent PATH] [--port N]
#          [--dir DIR] [--user NAME] [--agent-arg ARG]... [--conf FILE --users FILE]
#          [--] COMMAND...
# --conf: a finished configuration (an installed one) instead of the template filled in
# here; --users: where that configuration expects its users file.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)

bin=$top/build/bin
agent=""
runner=""
port=8080
dir=""
user="admin"
agent_args=""
conf=""
users=""
while [ $# -gt 0 ]; do
  case "$1" in
    --bin) bin=$2; shift 2 ;;
    --runner) runner=$2; shift 2 ;;
    --agent) agent=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --user) user=$2; shift 2 ;;
    --agent-arg) agent_args="$agent_args $2"; shift 2 ;;
    --conf) conf=$2; shift 2 ;;
    --users) users=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "web-stack: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "web-stack: no command" >&2; exit 2; }
[ -n "$agent" ] || agent=$top/build/bin/agent_sim
lighttpd=/usr/sbin/lighttpd

for f in "$bin/tempcomp_get" "$bin/tempcomp_set" "$agent" "$lighttpd"; do
  [ -x "$f" ] || { echo "web-stack: $f is missing (build first; scripts/install-deps.sh)" >&2; exit 2; }
done
bin=$(cd "$bin" && pwd)

own_dir=0
if [ -z "$dir" ]; then dir=$(mktemp -d "${TMPDIR:-/tmp}/tempcomp-web.XXXXXX"); own_dir=1; fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

apid=""
lpid=""
stop() {
  # lighttpd first: no request can then reach a stopped agent.
  for p in $lpid $apid; do kill "$p" 2>/dev/null; done
  for p in $lpid $apid; do wait "$p" 2>/dev/null; done
  lpid="" apid=""
  if [ "$own_dir" -eq 1 ]; then rm -rf "$dir"; fi
}
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM

# --- agent_sim (its configuration file in the run folder unless the caller names one)
case " $agent_args " in
  *" --config "*) ;;
  *) agent_args="--config $dir/agent_sim.conf $agent_args" ;;
esac
: >"$dir/agent.log"
# shellcheck disable=SC2086
"$agent" --remove-ipc $agent_args 2>>"$dir/agent.log" &
apid=$!
i=0
until grep -q '^agent_sim: listening on 127.0.0.1:4000' "$dir/agent.log"; do
  if ! kill -0 "$apid" 2>/dev/null || [ "$i" -ge 100 ]; then
    echo "web-stack: agent_sim did not start:" >&2
    cat "$dir/agent.log" >&2
    if ss -Hlun 'sport = :4000' 2>/dev/null | grep -q .; then
      echo "web-stack: UDP port 4000 on this machine is in use by another program" >&2
    fi
    apid=""; stop; exit 1
  fi
  i=$((i + 1)); sleep 0.05
done

# --- users file: one user, a random password, digest realm "tempcomp"
password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
ha1=$(printf '%s:tempcomp:%s' "$user" "$password" | md5sum | cut -d' ' -f1)
[ -n "$users" ] || users=$dir/users
( umask 077; printf '%s:tempcomp:%s\n' "$user" "$ha1" >"$users" )

# --- lighttpd.conf from the template
esc() { printf '%s' "$1" | sed 's/[\\|&]/\\&/g'; }
if [ -z "$conf" ]; then
  conf=$dir/lighttpd.conf
  env_list=""
  case "$runner" in
    # Dynamically linked ARM programs need the loader prefix; CGIs get no other environment.
    *qemu-arm*) env_list='"QEMU_LD_PREFIX" => "/usr/arm-linux-gnueabihf"' ;;
  esac
  sed -e "s|@TEMPCOMP_HTTP_BIND@|127.0.0.1|" \
      -e "s|@TEMPCOMP_HTTP_PORT@|$(esc "$port")|" \
      -e "s|@TEMPCOMP_WWW_PATH@|$(esc "$top/www")|" \
      -e "s|@TEMPCOMP_PROGRAM_PATH@|$(esc "$bin")|" \
      -e "s|@TEMPCOMP_USERS_FILE@|$(esc "$users")|" \
      -e "s|@TEMPCOMP_LOG_DIR@|$(esc "$dir")|" \
      -e "s|@TEMPCOMP_CGI_RUNNER@|$(esc "$runner")|" \
      -e "s|@TEMPCOMP_CGI_ENV@|$(esc "$env_list")|" \
      "$top/deploy/lighttpd.conf.in" >"$conf"
fi

# --- lighttpd
"$lighttpd" -D -f "$conf" 2>>"$dir/error.log" &
lpid=$!
url="http://127.0.0.1:$port/"
i=0
# Any HTTP answer (401 here) means it listens.
until [ "$(curl -s -o /dev/null -w '%{http_code}' "$url" 2>/dev/null)" != "000" ]; do
  if ! kill -0 "$lpid" 2>/dev/null || [ "$i" -ge 100 ]; then
    echo "web-stack: lighttpd did not start:" >&2
    cat "$dir/error.log" >&2
    if ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then
      echo "web-stack: TCP port $port on this machine is in use by another program" >&2
    fi
    wait "$lpid" 2>/dev/null; lpid=""; stop; exit 1
  fi
  i=$((i + 1)); sleep 0.05
done

TEMPCOMP_URL=$url TEMPCOMP_USER=$user TEMPCOMP_PASSWORD=$password TEMPCOMP_RUN_DIR=$dir \
  "$@"
rc=$?
stop
exit "$rc"
