#!/bin/sh
# The checks inside the machine of tests/device/systemd-machine.sh, from the job share
# (/run/job): started by the image's tc-check.service under systemd, or as PID 1 by the
# image's tc-plain-init for the plain-init boot. The phase and the host's time come on the
# kernel line (tc.phase=, tc.now=). Results: one "ok"/"FAIL" line each in res-PHASE; the
# host's checks run between ready-PHASE and host-done-PHASE.
# usage: systemd-machine-guest.sh   (no arguments; started inside the machine by its boot)

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "systemd-machine-guest.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
j=/run/job
phase="" now=""
for a in $(cat /proc/cmdline); do
  case "$a" in tc.phase=*) phase=${a#tc.phase=} ;; tc.now=*) now=${a#tc.now=} ;; esac
done
res=$j/res-$phase
: >"$res"
ok() { echo "ok   $phase: $1" >>"$res"; }
bad() { echo "FAIL $phase: $1" >>"$res"; }
note() { echo "$phase: $*" >>"$res"; }
check() { what=$1; shift; if "$@" >/dev/null 2>&1; then ok "$what"; else bad "$what"; fi; }
# is WHAT GOT WANT: an exact comparison, the value shown when it differs.
is() { if [ "$2" = "$3" ]; then ok "$1: $3"; else bad "$1: '$3' expected, got '$2'"; fi; }
bb=$j/busybox
plain=0
case "$phase" in plain*) plain=1 ;; esac

poweroff_now() {
  echo "tc-guest: $phase done" >>"$res"
  sync
  if [ "$plain" -eq 1 ]; then /etc/init.d/tempcomp-web stop >/dev/null 2>&1; sync; $bb poweroff -f
  else systemctl poweroff --no-block; fi
  exit 0
}

if [ "$plain" -eq 1 ]; then
  # PID 1 under a plain init: the network the host's port reaches, then the init script.
  hostname tcdevice
  modprobe virtio_net
  $bb ip link set lo up
  i=0
  until $bb ip link set eth0 up 2>/dev/null; do i=$((i + 1)); [ "$i" -lt 500 ] || break; $bb usleep 20000; done
  $bb ip addr add 10.0.2.15/24 dev eth0
  note "clock at start: $(date -u '+%Y-%m-%d %H:%M:%S')"
  if /etc/init.d/tempcomp-web start >/run/init-script.log 2>&1; then ok "init script: start"
  else bad "init script: start"; sed 's/^/    /' /run/init-script.log >>"$res"; fi
else
  st=$(timeout 300 systemctl is-system-running --wait)
  is "systemd: the system is up (is-system-running)" "$st" running
  note "clock at start: $(date -u '+%Y-%m-%d %H:%M:%S')"
  note "boot: $(systemd-analyze time 2>&1 | head -n 1)"
  for u in tempcomp-web-first-start.service tempcomp-web.service; do
    a=$(systemctl is-active "$u")
    is "$u active" "$a" active
    [ "$a" = active ] || journalctl -b -q -o short --no-pager -u "$u" | tail -n 30 | sed 's/^/    /' >>"$res"
    note "$(systemd-analyze security --no-pager "$u" 2>&1 | tail -n 1)"
  done
fi

paths=$(tempcomp-web-setup --print-paths)
path() { printf '%s\n' "$paths" | sed -n "s/^$1=//p"; }
cert=$(path cert) key=$(path key) users=$(path users) log_dir=$(path log_dir)
pwfile=$(dirname "$users")/admin-password
note "paths: $(printf '%s ' $paths)"

# Wait for the server's own answer (a unit or init script is done before it listens).
i=0
until [ "$(curl -s -k -o /dev/null -w '%{http_code}' --max-time 10 https://127.0.0.1:8443/)" != 000 ]; do
  i=$((i + 1)); [ "$i" -lt 300 ] || break; sleep 0.2
done
check "the server answers on 8443 inside" [ "$i" -lt 300 ]

# --- the state the first start made: exact modes and owners
mode() { stat -c '%a %U:%G' "$1" 2>&1; }
is "key $key" "$(mode "$key")" "600 root:root"
is "certificate $cert" "$(mode "$cert")" "644 root:root"
is "users file $users" "$(mode "$users")" "640 root:www-data"
is "log folder $log_dir" "$(mode "$log_dir")" "750 www-data:www-data"
is "generated password file $pwfile" "$(mode "$pwfile")" "600 root:root"
cp "$cert" "$j/cert-$phase.pem"
cp "$pwfile" "$j/password-$phase" 2>/dev/null
state() { stat -c '%n %i %Y' "$key" "$cert" "$users" "$pwfile"; sha256sum "$key" "$cert"; }
state >"$j/state-$phase"
if [ "$plain" -eq 0 ]; then
  said=$(journalctl -b -q -o cat _SYSTEMD_UNIT=tempcomp-web-first-start.service)
  case "$phase" in
    second)
      # Nothing made again: the same files (inode, time, contents), a silent first start.
      if cmp -s "$j/state-first" "$j/state-second"; then ok "second boot: the same key, certificate, users and password files"
      else bad "second boot: the state changed"; diff "$j/state-first" "$j/state-second" | sed 's/^/    /' >>"$res"; fi
      is "second boot: the first-start step said nothing (made nothing)" "$said" "" ;;
    *)
      check "first start made the state at boot (the step names the password file)" \
        sh -c "printf '%s\n' \"\$1\" | grep -q 'admin-password (root only)'" x "$said" ;;
  esac
  pw=$(sed -n 's/.*the password of admin is \(.*\) (shown this once).*/\1/p' "$pwfile")
  check "the password is in no journal line" sh -c "[ -n '$pw' ] && ! journalctl -b -q -o cat | grep -qF '$pw'"
fi
case "$phase" in
  ro*)
    check "the root is read-only (a write as root fails)" sh -c '! touch /etc/.tc-probe'
    check "the state is on /data" sh -c "case '$key $cert $users' in /data/*/data/*/data/*) exit 0 ;; esac; exit 1" ;;
esac

# --- the clock: set to the host's time after the start, the certificate valid then
case "$phase" in
  *1970)
    date -u -s "@$now" >/dev/null
    note "clock set to $(date -u '+%Y-%m-%d %H:%M:%S'); certificate $(openssl x509 -noout -startdate -enddate -in "$cert" | tr '\n' ' ')"
    check "clock set to the real time: the certificate is valid (openssl x509 -checkend 0)" \
      openssl x509 -noout -checkend 0 -in "$cert"
    # The same server keeps serving (lighttpd restarts itself on a jump unless told not to);
    # checked again once the host's requests are done.
    if [ "$plain" -eq 1 ]; then jumped=$(cat /run/tempcomp-web.pid); else jumped=$(systemctl show -p MainPID --value tempcomp-web.service); fi ;;
esac

# --- agent_sim, for the programs
agent_pid=""
agent() {
  [ -z "$agent_pid" ] || { kill "$agent_pid"; wait "$agent_pid"; }
  : >/run/agent.log
  /usr/local/bin/agent_sim --remove-ipc --config /run/agent_sim.conf --divisor 10 --reply ack "$@" 2>>/run/agent.log &
  agent_pid=$!
  i=0
  until grep -q '^agent_sim: listening on 127.0.0.1:4000' /run/agent.log; do
    i=$((i + 1)); [ "$i" -lt 300 ] && kill -0 "$agent_pid" 2>/dev/null || return 1
    sleep 0.1
  done
}

# --- the sandbox as the kernel applies it (systemd boots)
# field STATUS NAME: a field of a /proc/PID/status file (or of a copy of one).
field() { awk -v f="$2:" '$1 == f { $1 = ""; sub(/^ /, ""); print; exit }' "$1"; }
# filters: Seccomp_filters on this release's systemd with the unit's options
# (the unit's seccomp-based options: one dropped changes it).
case "$(systemctl --version | awk 'NR == 1 { print $2 }')" in
  252) filters=13 ;;
  257) filters=12 ;;
  *) filters="unknown for this systemd" ;;
esac
status_checks() {   # WHO STATUS_FILE MOUNT_NAMESPACE
  w=$1 p=$2
  for f in Uid Gid; do is "$w: $f" "$(field "$p" $f)" "33 33 33 33"; done
  for f in CapInh CapPrm CapEff CapAmb; do is "$w: $f" "$(field "$p" $f)" 0000000000000000; done
  # CAP_SETUID CAP_SETGID CAP_NET_BIND_SERVICE: nothing else could ever come back
  is "$w: CapBnd" "$(field "$p" CapBnd)" 00000000000004c0
  is "$w: NoNewPrivs" "$(field "$p" NoNewPrivs)" 1
  is "$w: Seccomp (filter mode)" "$(field "$p" Seccomp)" 2
  is "$w: Seccomp_filters" "$(field "$p" Seccomp_filters)" "$filters"
  is "$w: Umask" "$(field "$p" Umask)" 0027
  is "$w: the server's mount namespace" "$3" "$(readlink "/proc/$server/ns/mnt")"
}
if [ "$plain" -eq 0 ]; then
  server=$(systemctl show -p MainPID --value tempcomp-web.service)
  is "server: comm" "$(cat "/proc/$server/comm")" lighttpd
  status_checks server "/proc/$server/status" "$(readlink "/proc/$server/ns/mnt")"
  # What the mount namespace holds, tried as root from inside it
  : >/tmp/.tc-probe
  [ "${phase#ro}" != "$phase" ] || : >/root/.tc-probe
  inside() { nsenter -t "$server" -m sh -c "$1"; }
  for d in /usr /etc /boot; do
    check "ProtectSystem=full: $d read-only for the server" sh -c "! nsenter -t $server -m touch $d/.tc-probe"
  done
  check "ProtectSystem=full: /var writable for it (the log folder)" inside "touch /var/tmp/.tc-probe && rm /var/tmp/.tc-probe"
  check "ProtectHome: /root empty for it (the probe outside is not there), /home and /root covered" \
    inside '[ ! -e /root/.tc-probe ] && grep -q " /root " /proc/self/mountinfo && grep -q " /home " /proc/self/mountinfo'
  check "PrivateTmp: its own /tmp (the probe outside is not there)" inside '[ ! -e /tmp/.tc-probe ]'
  check "PrivateDevices: no disk in its /dev" inside '[ ! -e /dev/vda ] && [ -e /dev/null ]'
  check "ProtectKernelTunables: /proc/sys read-only" inside '! sh -c "echo 0 >/proc/sys/vm/overcommit_memory" 2>/dev/null'
  check "ProtectControlGroups: /sys/fs/cgroup read-only" inside '! mkdir /sys/fs/cgroup/tc-probe 2>/dev/null'
  check "ProtectKernelModules: no modules to see" inside '[ -z "$(ls -A /usr/lib/modules)" ]'
  check "ProtectKernelLogs: /proc/kmsg covered, no /dev/kmsg" inside 'grep -q " /proc/kmsg " /proc/self/mountinfo && [ ! -e /dev/kmsg ]'
  check "ProtectHostname: its own UTS namespace" [ "$(readlink "/proc/$server/ns/uts")" != "$(readlink /proc/1/ns/uts)" ]
  # A program while it runs: a setting, which waits for the agent's late answer; the
  # request is made from here.
  if agent --delay-ms 3000; then
    curl -s -o /dev/null --max-time 30 --cacert "$cert" --digest -u "admin:$pw" -H 'X-Requested-With: tempcomp' \
      'https://127.0.0.1:8443/cgi-bin/tempcomp_set?name=EMDTempComp&%3Fparams=25' &
    cpid=$!
    # Until found or the request is over; read, not cat: no process per look.
    prog=""
    while [ -z "$prog" ] && kill -0 "$cpid" 2>/dev/null; do
      for c in /proc/[0-9]*/comm; do
        read -r n <"$c" 2>/dev/null || continue
        [ "$n" = tempcomp_set ] || continue
        prog=${c#/proc/}; prog=${prog%/comm}; break
      done
    done
    if [ -n "$prog" ]; then
      # Its status and namespace at once, with the shell's own read (no process to start):
      # on a slow machine the program may end before a dozen checks are through.
      snap=/tmp/.tc-prog-status
      while IFS= read -r line; do printf '%s\n' "$line"; done <"/proc/$prog/status" >"$snap" 2>/dev/null
      pmnt=$(readlink "/proc/$prog/ns/mnt")
      ok "a running tempcomp_set found"
      is "tempcomp_set: parent is the server" "$(field "$snap" PPid)" "$server"
      status_checks tempcomp_set "$snap" "$pmnt"
    else bad "a running tempcomp_set found"; fi
    wait "$cpid"
  else bad "agent_sim starts (delayed)"; fi
fi

# --- the host's checks
agent || bad "agent_sim starts"
: >"$j/ready-$phase"
i=0
until [ -e "$j/host-done-$phase" ]; do i=$((i + 1)); [ "$i" -lt 3000 ] || break; sleep 0.1; done
check "the host finished its checks" [ -e "$j/host-done-$phase" ]
if [ -n "${jumped:-}" ]; then
  if [ "$plain" -eq 1 ]; then sp=$(cat /run/tempcomp-web.pid); else sp=$(systemctl show -p MainPID --value tempcomp-web.service); fi
  is "after the clock jump: the same server process" "$sp" "$jumped"
  # -k first: whether it serves at all, apart from whether its certificate is valid now
  is "after the clock jump: it answers (certificate not checked)" "$(curl -s -k -o /dev/null -w '%{http_code}' --max-time 20 https://127.0.0.1:8443/)" 401
  is "after the clock jump: it answers with its certificate" "$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 --cacert "$cert" https://127.0.0.1:8443/)" 401
  [ "$plain" -eq 1 ] || check "after the clock jump: no restart in the server's journal" \
    sh -c '! journalctl -b -q -o cat -u tempcomp-web.service | grep -q "graceful restart"'
fi
kill "$agent_pid" 2>/dev/null

# --- after everything: no failed unit, no error line of the package's units
if [ "$plain" -eq 0 ]; then
  failed=$(systemctl --failed --plain --no-legend)
  is "systemctl --failed" "$failed" ""
  errs=$(journalctl -b -q -p err --no-pager -u tempcomp-web.service -u tempcomp-web-first-start.service)
  is "journalctl -p err for the package's units" "$errs" ""
  note "priorities (tempcomp-web.service: count, PRIORITY, identifier): $(journalctl -b -q -o json -u tempcomp-web.service |
    awk '{ p = $0; sub(/.*"PRIORITY":"/, "", p); p = substr(p, 1, 1)
           i = $0; if (sub(/.*"SYSLOG_IDENTIFIER":"/, "", i)) sub(/".*/, "", i); else i = "-"
           n[p " " i]++ } END { for (k in n) printf "%d %s; ", n[k], k }')"
  journalctl -b -q -o json -u tempcomp-web.service -u tempcomp-web-first-start.service | awk '
    function f(k,  v) { v = $0; if (!sub(".*\"" k "\":\"", "", v)) return "-"; sub(/",".*|"}$/, "", v); return v }
    { print "    priority " f("PRIORITY") " " f("SYSLOG_IDENTIFIER") ": " substr(f("MESSAGE"), 1, 100) }' >>"$res"
  note "whole boot, err lines: $(journalctl -b -q -p err --no-pager | wc -l)"
  journalctl -b -q -p err --no-pager | head -n 20 | sed 's/^/    /' >>"$res"
else
  check "init script: status" /etc/init.d/tempcomp-web status
fi
poweroff_now
