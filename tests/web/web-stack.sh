#!/bin/sh
# Starts the web set-up of a device on this machine: agent_sim (the agent daemon's stand-in)
# and lighttpd over HTTPS with deploy/lighttpd.conf.in and deploy/50-tempcomp.conf.in
# filled in, serving copies of www/ and of the two programs (their folder holds nothing
# else). tempcomp-web-setup makes the certificate and key (unless they exist) and a users
# file with "admin" (--user) and a fresh random password.
# Then runs COMMAND with
#   TEMPCOMP_URL       https://127.0.0.1:PORT/ (the page)
#   TEMPCOMP_HTTP_URL  http://127.0.0.1:HTTP_PORT/ (the plain port: redirects only)
#   TEMPCOMP_USER TEMPCOMP_PASSWORD
#   TEMPCOMP_TLS_CERT  the server's certificate (PEM), for curl --cacert and the browser
#   TEMPCOMP_SERVER_USER  who lighttpd and the programs run as
#   TEMPCOMP_AGENT_PID agent_sim's process id (a test stops, pauses or signals it)
#   TEMPCOMP_RUN_DIR   holds agent.log, error.log, cgi-stderr.log, lighttpd-stderr.log,
#                      lighttpd.conf, 50-tempcomp.conf, cgi-bin/ (the programs' folder),
#                      www/ (the page), users, ...
# in its environment, and stops both, by their process ids, when COMMAND ends or on
# INT/TERM. Exit status: COMMAND's.
#
# It makes no namespace itself: the caller runs it in one (tests/web/isolate.sh for tests,
# a private IPC namespace for the demo), so the agent's segments and semaphores go with it.
# Run by the real root, lighttpd and the programs run as --server-user (www-data); else as
# the caller.
#
# usage: tests/web/web-stack.sh [--bin DIR] [--runner PATH] [--agent PATH] [--port N]
#          [--http-port N] [--dir DIR] [--user LOGIN] [--cert FILE --key FILE] [--server-user NAME]
#          [--server-group NAME] [--hosts LIST] [--agent-arg ARG]... [--conf FILE --setup FILE]
#          [--settings FILE] [--] COMMAND...
# --settings: the page's settings.json (as deploy/page-settings.cmake writes it), served
# beside the page.
# --hosts: host names answered besides IP literals and localhost (TEMPCOMP_HOSTS).
# TEMPCOMP_LOG_SYSLOG=enable in the environment: logs to syslog, as on a device (default:
# capped files in the run folder's log/). TEMPCOMP_LIGHTTPD: the lighttpd to run instead of
# /usr/sbin/lighttpd (another release's, as tests/web/slow_measure.sh --lighttpd).
# --conf: a finished standalone configuration (an installed one) instead of the templates
# filled in here; its settings give the ports and the paths that --setup (its
# tempcomp-web-setup) fills.

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

set -u
top=$(cd "$(dirname "$0")/../.." && pwd)

bin=$top/build/bin
agent=""
runner=""
port=8443
http_port=8080
dir=""
cert=""
key=""
login=admin
server_user=www-data
server_group=www-data
agent_args=""
hosts=""
conf=""
setup=""
page_settings=""
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) sed -n '2,/^set -/p' "$0" | sed '/^set -/d; s/^# \{0,1\}//'; exit 0 ;;
    --bin) bin=$2; shift 2 ;;
    --runner) runner=$2; shift 2 ;;
    --agent) agent=$2; shift 2 ;;
    --port) port=$2; shift 2 ;;
    --http-port) http_port=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --user) login=$2; shift 2 ;;
    --cert) cert=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --server-user) server_user=$2; shift 2 ;;
    --server-group) server_group=$2; shift 2 ;;
    --agent-arg) agent_args="$agent_args $2"; shift 2 ;;
    --hosts) hosts=$2; shift 2 ;;
    --conf) conf=$2; shift 2 ;;
    --setup) setup=$2; shift 2 ;;
    --settings) page_settings=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "web-stack: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "web-stack: no command" >&2; exit 2; }
[ -n "$agent" ] || agent=$top/build/bin/agent_sim
[ -n "$setup" ] || setup=$top/deploy/tempcomp-web-setup.in
lighttpd=${TEMPCOMP_LIGHTTPD:-/usr/sbin/lighttpd}

for f in "$bin/tempcomp_get" "$bin/tempcomp_set" "$agent" "$lighttpd"; do
  [ -x "$f" ] || { echo "web-stack: $f is missing (build first; scripts/install-deps.sh)" >&2; exit 2; }
done
[ -e /usr/lib/lighttpd/mod_openssl.so ] && command -v openssl >/dev/null 2>&1 ||
  { echo "web-stack: lighttpd-mod-openssl and openssl are needed (scripts/install-deps.sh)" >&2; exit 2; }
bin=$(cd "$bin" && pwd)

# The real root (not one mapped by a user namespace) hands lighttpd and the programs to
# the server user; anyone else runs them as themselves.
real_root=0
if [ "$(id -u)" -eq 0 ] && [ "$(awk '{print $1, $2, $3}' /proc/self/uid_map)" = "0 0 4294967295" ]; then
  real_root=1
fi
if [ "$real_root" -eq 0 ]; then server_user="" server_group=""; fi

own_dir=0
# In /tmp, not TMPDIR: a private TMPDIR is out of the server user's reach.
if [ -z "$dir" ]; then dir=$(mktemp -d /tmp/tempcomp-web.XXXXXX); own_dir=1; fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# The server user reads the programs, the page and the configuration from here.
chmod 755 "$dir"

apid=""
lpid=""
cpid=""
stop() {
  # The command, then lighttpd: no request can then reach a stopped agent.
  for p in $cpid $lpid $apid; do kill "$p" 2>/dev/null; done
  for p in $cpid $lpid $apid; do wait "$p" 2>/dev/null; done
  cpid="" lpid="" apid=""
  if [ "$own_dir" -eq 1 ]; then rm -rf "$dir"; fi
}
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM

# setting FILE NAME: the value of var.tempcomp_NAME in a configuration file.
setting() { sed -n "s/^var\.tempcomp_$2 *= *\"\{0,1\}\([^\"]*\)\"\{0,1\}.*/\1/p" "$1" | head -n 1; }

esc() { printf '%s' "$1" | sed 's/[\\|&]/\\&/g'; }
if [ -z "$conf" ]; then
  # --- the configuration from the templates; the programs, and nothing else, in cgi-bin/
  # Copies, so that the server user reads nothing from the source or build tree.
  mkdir -p "$dir/cgi-bin" "$dir/www"
  cp "$bin/tempcomp_get" "$bin/tempcomp_set" "$dir/cgi-bin/"
  cp -R "$top/www/." "$dir/www/"
  if [ -n "$page_settings" ]; then
    cp "$page_settings" "$dir/www/settings.json" ||
      { echo "web-stack: --settings: cannot copy $page_settings" >&2; stop; exit 2; }
  fi
  [ -n "$cert" ] || cert=$dir/cert.pem
  [ -n "$key" ] || key=$dir/key.pem
  users=$dir/users
  log_dir=$dir/log
  env_list=""
  case "$runner" in
    # Dynamically linked ARM programs need the loader prefix; CGIs get no other environment.
    *qemu-arm*) env_list='"QEMU_LD_PREFIX" => "/usr/arm-linux-gnueabihf"' ;;
  esac
  # The Host guard's alternatives, as deploy/CMakeLists.txt makes them: "|name|name",
  # lowercase, dots escaped.
  host_alt=""
  for h in $(printf '%s' "$hosts" | tr 'A-Z,' 'a-z '); do
    case "$h" in
      *:*) continue ;;   # an IPv6 literal: the guard passes IP literals as they are
      *[!a-z0-9.-]*|[.-]*|*[.-]) echo "web-stack: --hosts: '$h' is not a host name" >&2; stop; exit 2 ;;
    esac
    host_alt="$host_alt|$(printf '%s' "$h" | sed 's/\./\\./g')"
  done
  sed -e "s|@TEMPCOMP_WWW_PATH@|$(esc "$dir/www")|" \
      -e "s|@TEMPCOMP_PROGRAM_PATH@|$(esc "$dir/cgi-bin")|" \
      -e "s|@TEMPCOMP_USERS_PATH@|$(esc "$users")|" \
      -e "s|@TEMPCOMP_CGI_RUNNER@|$(esc "$runner")|" \
      -e "s|@TEMPCOMP_CGI_ENV@|$(esc "$env_list")|" \
      -e "s|@TEMPCOMP_HOST_ALTERNATIVES@|$(esc "$host_alt")|" \
      -e "s|@TEMPCOMP_SITE_PATTERN@|$(esc "$dir/site.con[f]")|" \
      "$top/deploy/50-tempcomp.conf.in" >"$dir/50-tempcomp.conf"
  conf=$dir/lighttpd.conf
  sed -e "s|@TEMPCOMP_HTTP_BIND_ADDRESS@|127.0.0.1|" \
      -e "s|@TEMPCOMP_CERT_DEVICE_NAMES_WORD@|disable|" -e "s|@TEMPCOMP_HTTP_BIND6_OFF@|#|" \
      -e "s|@TEMPCOMP_HTTP_PORT@|$(esc "$http_port")|" \
      -e "s|@TEMPCOMP_HTTPS_PORT@|$(esc "$port")|" \
      -e "s|@TEMPCOMP_TLS_CERT_PATH@|$(esc "$cert")|" \
      -e "s|@TEMPCOMP_TLS_KEY_PATH@|$(esc "$key")|" \
      -e "s|@TEMPCOMP_LOG_PATH@|$(esc "$log_dir")|" \
      -e "s|@TEMPCOMP_LOG_TO_SYSLOG@|$(esc "${TEMPCOMP_LOG_SYSLOG:-disable}")|" \
      -e "s|@TEMPCOMP_HTTP_USER@|$(esc "$server_user")|" \
      -e "s|@TEMPCOMP_HTTP_GROUP@|$(esc "$server_group")|" \
      -e "s|@TEMPCOMP_SNIPPET_PATH@|$(esc "$dir/50-tempcomp.conf")|" \
      "$top/deploy/lighttpd.conf.in" >"$conf"
else
  snippet=$(sed -n 's/^include "\(.*\)"/\1/p' "$conf" | head -n 1)
  port=$(setting "$conf" https_port)
  http_port=$(setting "$conf" http_port)
  cert=$(setting "$conf" tls_cert)
  key=$(setting "$conf" tls_key)
  log_dir=$(setting "$conf" log_dir)
  users=$(setting "$snippet" users)
  server_user=$(setting "$conf" user)
  server_group=$(setting "$conf" group)
fi

# --- certificate, key, log folder and users file, as on a device's first start
password=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
printf '%s\n' "$password" | sh "$setup" --cert "$cert" --key "$key" --users "$users" \
  --log-dir "$log_dir" --user "${server_user:-$(id -un)}" --group "${server_group:-$(id -gn)}" \
  --hosts "$hosts" --no-device-names --login "$login" >"$dir/setup.log" 2>&1 ||
  { echo "web-stack: tempcomp-web-setup failed:" >&2; cat "$dir/setup.log" >&2; stop; exit 1; }

# The logs, also where the caller looks for them.
for f in error.log cgi-stderr.log; do
  [ "$log_dir/$f" = "$dir/$f" ] || ln -sf "$log_dir/$f" "$dir/$f"
done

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

# --- lighttpd
# Its own stderr apart: error.log is opened by the server user.
"$lighttpd" -D -f "$conf" 2>>"$dir/lighttpd-stderr.log" &
lpid=$!
url="https://127.0.0.1:$port/"
i=0
# Any HTTP answer (401 here) through a TLS session checked against this certificate
# means this lighttpd listens.
until [ "$(curl -s --cacert "$cert" -o /dev/null -w '%{http_code}' "$url" 2>/dev/null)" != "000" ]; do
  if ! kill -0 "$lpid" 2>/dev/null || [ "$i" -ge 200 ]; then
    echo "web-stack: lighttpd did not start:" >&2
    cat "$dir/lighttpd-stderr.log" "$log_dir/error.log" >&2 2>/dev/null
    if ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then
      echo "web-stack: TCP port $port on this machine is in use by another program" >&2
    fi
    wait "$lpid" 2>/dev/null; lpid=""; stop; exit 1
  fi
  i=$((i + 1)); sleep 0.05
done

TEMPCOMP_URL=$url TEMPCOMP_HTTP_URL="http://127.0.0.1:$http_port/" TEMPCOMP_USER=$login \
  TEMPCOMP_PASSWORD=$password TEMPCOMP_RUN_DIR=$dir TEMPCOMP_TLS_CERT=$cert \
  TEMPCOMP_SERVER_USER="${server_user:-$(id -un)}" TEMPCOMP_AGENT_PID=$apid \
  "$@" <&0 &
# In the background and waited for, so that INT or TERM stops everything at once.
cpid=$!
wait "$cpid"
rc=$?
cpid=""
stop
exit "$rc"
