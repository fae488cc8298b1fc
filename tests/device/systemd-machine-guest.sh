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

# --- after dpkg -r at the end of the second boot: a boot without the package, then a purge
# in it. What the package leaves on remove (the administrator's files, its conffiles) and
# what it takes (its programs, its units) are read from the lists the second boot kept.
if [ "$phase" = removed ]; then
  st=$(timeout 300 systemctl is-system-running --wait)
  is "the system is up (is-system-running)" "$st" running
  note "boot: $(systemd-analyze time 2>&1 | head -n 1)"
  note "checks start at uptime $(cut -d' ' -f1 /proc/uptime) s"
  is "systemctl --failed" "$(systemctl --failed --plain --no-legend)" ""
  is "journalctl -p err, the kernel's lines apart" \
    "$(journalctl -b -q -p err --no-pager -o short | grep -v ' kernel: ')" ""
  # The SysV generator warns of an init script left without a unit: none of ours.
  is "no line at warning or worse names the package" \
    "$(journalctl -b -q -p warning --no-pager -o cat | grep -i tempcomp)" ""
  # list-units --all shows a unit only referenced (by a link left behind) too
  units=$(systemctl list-units --all --plain --no-legend 'tempcomp*')
  note "units named tempcomp* in memory: $(printf '%s; ' "$units")"
  is "no unit of the package loaded or active" \
    "$(printf '%s\n' "$units" | awk 'NF && ($2 == "loaded" || $3 != "inactive") { print $1 }')" ""
  files=$(systemctl list-unit-files --plain --no-legend 'tempcomp*')
  note "unit files named tempcomp*: $(printf '%s; ' "$files")"
  is "no unit file of the package but masked ones" \
    "$(printf '%s\n' "$files" | awk 'NF && $2 != "masked" { print $1 " " $2 }')" ""
  is "nothing answers on 8443" "$(curl -s -k -o /dev/null -w '%{http_code}' --max-time 10 https://127.0.0.1:8443/)" 000
  is "dpkg status" "$(dpkg-query -W -f '${db:Status-Status}' tempcomp 2>&1)" config-files
  left=$(while IFS= read -r f; do
      [ -f "$f" ] && ! grep -qxF "$f" "$j/conffiles" && echo "$f"; done <"$j/files")
  is "none of the package's files but its conffiles left" "$left" ""
  gone=$(while IFS= read -r f; do [ -e "$f" ] || echo "$f"; done <"$j/conffiles")
  is "its conffiles kept ($(wc -l <"$j/conffiles"))" "$gone" ""
  # The administrator's state: the same key, certificate, users and password files
  pv() { sed -n "s/^$1=//p" "$j/paths"; }
  key=$(pv key) cert=$(pv cert) users=$(pv users)
  pwfile=$(dirname "$users")/admin-password
  (stat -c '%n %i %Y' "$key" "$cert" "$users" "$pwfile"; sha256sum "$key" "$cert") >"$j/state-removed" 2>&1
  if cmp -s "$j/state-first" "$j/state-removed"; then ok "key, certificate, users and password files as the first boot made them"
  else bad "key, certificate, users and password files as the first boot made them"; diff "$j/state-first" "$j/state-removed" | sed 's/^/    /' >>"$res"; fi
  check "the page's settings kept (/etc/tempcomp/settings.json)" [ -s /etc/tempcomp/settings.json ]
  up() { read -r u _ </proc/uptime; echo "${u%.*}"; }
  u1=$(up)
  echo "an administrator's note" >/etc/tempcomp/notes.txt
  if dpkg --purge tempcomp >/run/purge.log 2>&1; then ok "purge: dpkg --purge tempcomp"
  else bad "purge: dpkg --purge tempcomp"; sed 's/^/    /' /run/purge.log >>"$res"; fi
  note "purge: $(($(up) - u1)) s (uptime $(up) s)"
  st=$(dpkg-query -W -f '${db:Status-Status}' tempcomp 2>/dev/null)
  is "purge: dpkg knows no tempcomp" "${st:-none}" none
  is "purge: key, certificate, users and password files gone" \
    "$(for f in "$key" "$cert" "$users" "$pwfile"; do [ ! -e "$f" ] || echo "$f"; done)" ""
  is "purge: conffiles and page settings gone" \
    "$(for f in $(cat "$j/conffiles") /etc/tempcomp/settings.json; do [ ! -e "$f" ] || echo "$f"; done)" ""
  check "purge: the administrator's own file stays" [ -s /etc/tempcomp/notes.txt ]
  check "purge: its note of the paths gone (/var/lib/tempcomp)" [ ! -e /var/lib/tempcomp ]
  is "purge: no unit file named tempcomp*" "$(systemctl list-unit-files --plain --no-legend 'tempcomp*')" ""
  is "purge: no link of its units or init scripts" \
    "$(find /etc/systemd/system /etc/rc0.d /etc/rc1.d /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d /etc/rc6.d /etc/rcS.d -name '*tempcomp*' 2>/dev/null)" ""
  is "purge: systemctl --failed" "$(systemctl --failed --plain --no-legend)" ""
  note "units named tempcomp* in memory after the purge: $(systemctl list-units --all --plain --no-legend 'tempcomp*' | tr '\n' ';')"
  : >"$j/ready-$phase"
  i=0
  until [ -e "$j/host-done-$phase" ]; do i=$((i + 1)); [ "$i" -lt 3000 ] || break; sleep 0.1; done
  check "the host finished its checks" [ -e "$j/host-done-$phase" ]
  poweroff_now
fi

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

# --- what clients without a login make the journal keep (second boot): the host floods
# the forwarded port, the journal is read here.
# jl: the unit's journal entries of this boot, one line each: KIND N BYTES MONOTONIC TEXT;
# KIND "own" for a message of the unit's processes at notice or info (lighttpd's, through
# its logger: the pool outsiders fill), "drop" for journald's "Suppressed N messages";
# BYTES: those of MESSAGE.
jl() {
  journalctl -b -q -o json --output-fields=MESSAGE,PRIORITY,_SYSTEMD_UNIT,_TRANSPORT -u tempcomp-web.service |
    LC_ALL=C awk '
      function f(k,  v) { v = $0; if (!sub(".*\"" k "\":\"", "", v)) return ""; sub(/",".*|"}$/, "", v); return v }
      { m = f("MESSAGE"); b = m
        gsub(/\\u[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]/, "x", b); gsub(/\\./, "x", b)
        k = "other"; n = 0
        if (f("_TRANSPORT") == "driver" && m ~ /^Suppressed [0-9]+ messages from tempcomp-web\.service/) {
          split(m, w, " "); k = "drop"; n = w[2]
        } else if (f("_SYSTEMD_UNIT") == "tempcomp-web.service" && (f("PRIORITY") == "5" || f("PRIORITY") == "6"))
          k = "own"
        print k, n, length(b), f("__MONOTONIC_TIMESTAMP"), substr(b, 1, 70) }'
}
# drops: how many "Suppressed N messages" journald has logged for the unit; by their
# message id, cheap enough to poll while the flood runs.
drops() {
  journalctl -b -q -o cat MESSAGE_ID=a596d6fe7bfa4994828e72309e95d61e | grep -c ' from tempcomp-web\.service'
}
# secs TIMESPAN: seconds of a systemd time span ("10min", "1min 30s").
secs() {
  echo "$1" | awk '{ s = 0
    for (i = 1; i <= NF; i++) { v = $i; u = v; sub(/^[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
      s += v * (u == "d" ? 86400 : u == "h" ? 3600 : u == "min" ? 60 : u == "s" ? 1 : u == "ms" ? 0.001 : 0) }
    print s }'
}
# wait_for FILE SECONDS: until the share has FILE (the host's signal), bounded.
wait_for() {
  i=0
  while [ ! -e "$j/$1" ]; do i=$((i + 1)); [ "$i" -lt $(($2 * 10)) ] || return 1; sleep 0.1; done
}
# drained NAME: lighttpd's logger has sent all it read (it sleeps on its empty pipe), and a
# mark logged after that is in the journal: journald has taken every line before it.
drained() {
  lg=""
  for d in /proc/[0-9]*; do
    read -r c <"$d/comm" 2>/dev/null || continue
    [ "$c" = logger ] || continue
    case "$(tr '\0' ' ' <"$d/cmdline" 2>/dev/null)" in *"-t lighttpd "*) lg=${d#/proc/}; break ;; esac
  done
  [ -n "$lg" ] || { note "journal: no logger -t lighttpd found"; return 1; }
  i=0
  until [ "$(cat "/proc/$lg/wchan" 2>/dev/null)" = pipe_read ]; do
    i=$((i + 1)); [ "$i" -lt 600 ] || { note "journal: logger $lg in $(cat "/proc/$lg/wchan")"; return 1; }
    sleep 0.1
  done
  logger -t tc-mark "tc-mark $1 $$"
  i=0
  until journalctl -b -q -o cat -t tc-mark | grep -qx "tc-mark $1 $$"; do
    i=$((i + 1)); [ "$i" -lt 300 ] || return 1; sleep 0.2
  done
}
journal_bound() {
  burst=$(systemctl show -p LogRateLimitBurst --value tempcomp-web.service)
  span=$(systemctl show -p LogRateLimitIntervalUSec --value tempcomp-web.service)
  isecs=$(secs "$span")
  note "journal: the unit's LogRateLimitIntervalSec=$span ($isecs s), LogRateLimitBurst=$burst; $(journalctl -b -q -o cat -u systemd-journald.service | grep 'ournal (' | tail -n 1)"
  wait_for flood-a 300 || { bad "journal: the host's flood came (flood-a)"; return; }
  read -r made fsecs n_pw n_tls <"$j/flood-a"
  note "journal: the host's flood: $(cat "$j/flood-a-kinds")"
  drained a || bad "journal: the flood's lines all reached journald (logger idle, a mark after them)"
  jl >/tmp/tc-ja
  kept=$(awk '$1 == "own"' /tmp/tc-ja | wc -l)
  bytes=$(awk '$1 == "own" { s += $3 } END { print s + 0 }' /tmp/tc-ja)
  longest=$(awk '$1 == "own" && $3 > m { m = $3 } END { print m + 0 }' /tmp/tc-ja)
  awk '$1 == "own" { t = $0; sub(/^([^ ]+ ){4}/, "", t); gsub(/[0-9]+/, "#", t); n[substr(t, 1, 60)]++ }
       END { for (k in n) printf "    journal: kept %d x %s\n", n[k], k }' /tmp/tc-ja >>"$res"
  # journald scales the burst by the journal's free space: (k - 16) / 4 times it for
  # 2^k bytes free past 1 MiB; at most 4 GiB of journal: 15/4 times.
  check "journal, real settings: the flood's $made lines in $fsecs s (and $pre before): $kept kept in the interval, the burst $burst to $((burst * 15 / 4)), the rest dropped" \
    sh -c "[ $kept -ge $burst ] && [ $kept -le $((burst * 15 / 4)) ] && [ $kept -lt $((made + pre)) ]"
  # The few of each kind came first, before the cap: one line each
  is "journal: a line per refused login (wrong password)" "$(grep -c '^own .*digest: auth failed for admin' /tmp/tc-ja)" "$n_pw"
  is "journal: a line per failed handshake (plain HTTP, TLS 1.1)" "$(grep -c '^own .*(mod_openssl\.c\.[0-9]*) SSL: [0-9]* error:' /tmp/tc-ja)" "$n_tls"
  check "journal: each kept message at most 700 bytes (the longest: $longest)" sh -c "[ $longest -gt 0 ] && [ $longest -le 700 ]"
  note "journal, measured: $kept messages, $bytes bytes of MESSAGE in one interval of $span: $((kept * 86400 / ${isecs%.*})) messages, $((bytes * 86400 / ${isecs%.*})) bytes a day at most"
  echo "$kept $bytes $longest ${isecs%.*}" >"$j/journal-$phase"
  # The cap refills after the interval: a drop-in shortens it (only it), long enough that the
  # flood's rate fills the burst twice over within it.
  t=$(awk -v k="$kept" -v m="$made" -v s="$fsecs" 'BEGIN { t = int(2 * k * s / m) + 1; print (t < 5 ? 5 : t > 60 ? 60 : t) }')
  dd=/run/systemd/system/tempcomp-web.service.d
  mkdir -p "$dd" && printf '[Service]\nLogRateLimitIntervalSec=%ss\n' "$t" >"$dd/90-tc-interval.conf"
  systemctl daemon-reload
  is "journal: drop-in: the interval" "$(systemctl show -p LogRateLimitIntervalUSec --value tempcomp-web.service)" "${t}s"
  is "journal: drop-in: the burst unchanged" "$(systemctl show -p LogRateLimitBurst --value tempcomp-web.service)" "$burst"
  systemctl restart tempcomp-web.service
  is "journal: restarted with the drop-in" "$(systemctl is-active tempcomp-web.service)" active
  # The restarted server's first line comes after the shortened interval: journald lets it
  # through and says how many it dropped.
  i=0
  until [ "$(drops)" -ge 1 ]; do i=$((i + 1)); [ "$i" -lt 300 ] || break; sleep 0.2; done
  jl >/tmp/tc-jr
  dropped=$(awk '$1 == "drop" { print $2; exit }' /tmp/tc-jr)
  note "journal: after the restart: $(awk '/^drop /,0' /tmp/tc-jr | head -n 3 | cut -c1-100 | tr '\n' ';')"
  # One more when the server's own stop line came while the interval was full
  e=$((made + pre - kept))
  case "$dropped" in
    "$e"|"$((e + 1))") ok "journal: the rest was dropped and counted: Suppressed $dropped (made + before - kept: $e, or one more)" ;;
    *) bad "journal: the rest was dropped and counted: Suppressed ${dropped:-none}, $e expected (or one more)" ;;
  esac
  : >"$j/flood-b-go"
  # The flood again, until one shortened interval has filled and closed
  i=0
  until [ "$(drops)" -ge 2 ]; do i=$((i + 1)); [ "$i" -lt $((t * 2 + 120)) ] || break; sleep 0.5; done
  : >"$j/flood-b-stop"
  jl | awk '
    $1 == "drop" { d++; if (d == 2) { n2 = $2; t2 = $4; exit }; next }
    d == 1 && $1 == "own" { w++; if (w == 1) t1 = $4 }
    END { printf "%d %d %d\n", w, n2, (t2 - t1) / 1000000 }' >/tmp/tc-jb
  read -r w1 n2 wsecs </tmp/tc-jb
  note "journal: the shortened interval of $t s: $w1 kept, then $n2 dropped, $wsecs s from its first to journald's count"
  is "journal: the next interval kept the same number (the cap refilled)" "$w1" "$kept"
  check "journal: and dropped the rest ($n2), counted once the interval ($t s) had passed ($wsecs s)" \
    sh -c "[ ${n2:-0} -gt 0 ] && [ ${wsecs:-0} -ge $t ]"
  rm -f "$dd/90-tc-interval.conf" && systemctl daemon-reload
}

# --- the host's checks
agent || bad "agent_sim starts"
[ "$phase" != second ] || pre=$(jl | awk '$1 == "own"' | wc -l)
: >"$j/ready-$phase"
[ "$phase" != second ] || journal_bound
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
    { print "    priority " f("PRIORITY") " " f("SYSLOG_IDENTIFIER") ": " substr(f("MESSAGE"), 1, 100) }' | head -n 40 >>"$res"
  note "whole boot, err lines: $(journalctl -b -q -p err --no-pager | wc -l)"
  journalctl -b -q -p err --no-pager | head -n 20 | sed 's/^/    /' >>"$res"
else
  check "init script: status" /etc/init.d/tempcomp-web status
fi
# --- dpkg -r, as an administrator does on the running device; the next boot is without it
if [ "$phase" = second ] && [ -e "$j/remove-after-second" ]; then
  dpkg-query -L tempcomp >"$j/files"
  dpkg-query -W -f '${Conffiles}\n' tempcomp | awk 'NF { print $1 }' >"$j/conffiles"
  if dpkg -r tempcomp >/run/remove.log 2>&1; then ok "dpkg -r tempcomp on the running system"
  else bad "dpkg -r tempcomp on the running system"; fi
  sed 's/^/    dpkg -r: /' /run/remove.log >>"$res"
  is "after dpkg -r: tempcomp-web.service stopped" "$(systemctl is-active tempcomp-web.service)" inactive
  is "after dpkg -r: nothing answers on 8443" "$(curl -s -k -o /dev/null -w '%{http_code}' --max-time 10 https://127.0.0.1:8443/)" 000
fi
poweroff_now
