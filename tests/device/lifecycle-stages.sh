# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# Run on its own (not sourced), it refuses before doing anything.
case "${0##*/}" in lifecycle-stages.sh) echo "lifecycle-stages.sh: a fragment of the tests, sourced by tests/device/device-image.sh; not a command" >&2; exit 2 ;; esac

# Lifecycle stages of tests/device/device-image.sh, sourced by it inside the device's namespaces
# (it sets root, run, rootfs, DI_DEB, top, check, ok, bad, agent_start, agent_stop, www_data,
# unserve, done_step, now). Each stage works on copies of the cached userland:
#   - an image: the package installed into a root that is not running holds no secret;
#   - two devices started from copies of it: their own keys and passwords, each serving the
#     page as www-data after its first start, through the units' commands run in order;
#   - the init script: start, status, restart, try-restart, force-reload, stop;
#   - a read-only root with a fresh tmpfs /var on two boots in a row;
#   - install, upgrade, remove and purge with the log folder a tmpfs mount point, read-only;
#   - image builds in containers and under a policy-rc.d that refuses starts: no secret;
#   - an unattended upgrade from the previous release, with the integrator's edits and a
#     running server; then dpkg -r and the init scripts as a boot runs them;
#   - apt-get install --no-install-recommends, offline, then the standalone server.

lc_first_start=/usr/libexec/tempcomp/tempcomp-first-start
lc_units=/usr/lib/systemd/system
lc_init=/etc/init.d/tempcomp-web

# device_root DIR [SOURCE]: a copy of SOURCE (default: the cached userland) at DIR, with
# /proc, the host's /dev nodes and the package's file in /tmp, as the main root has.
device_root() {
  rm -rf --one-file-system "$1"
  cp -a "${2:-$rootfs}" "$1" || return 1
  extra_roots="$extra_roots $1"
  mount --bind "$1" "$1"
  device_mounts "$1"
  cp "$DI_DEB" "$1/tmp/tempcomp.deb"
}
device_mounts() {
  mount -t proc proc "$1/proc"
  for d in null zero full random urandom tty; do
    [ -e "$1/dev/$d" ] || : >"$1/dev/$d"
    mount --bind "/dev/$d" "$1/dev/$d"
  done
  mkdir -p "$1/dev/shm" && mount -t tmpfs tmpfs "$1/dev/shm"
}
release_root() { umount -R "$1"; }
# booted ROOT CMD...: CMD in ROOT as on the running device: its own PID namespace whose
# PID 1 lives in ROOT (so ischroot and the post-install see a running system, not a chroot).
booted() { r=$1; shift; unshare --pid --fork --mount --mount-proc=/proc --root="$r" "$@"; }

# paths_in ROOT: key= cert= users= log_dir= of the installed set-up command's settings.
paths_in() { chroot "$1" /usr/sbin/tempcomp-web-setup --print-paths; }
lc_path() { printf '%s\n' "$2" | sed -n "s/^$1=//p"; }

# password_of ROOT USERS: the generated password, from the root-only file beside USERS.
password_of() { sed -n 's/.*the password of admin is \([0-9a-f]*\) .*/\1/p' "$1$(dirname "$2")/admin-password" 2>/dev/null; }

# page ROOT CERT PASSWORD: the signed-in page and readback of the server on 8443.
page() {
  code=$(curl -s --cacert "$1$2" --digest -u "admin:$3" -o "$run/lc-body" -w '%{http_code}' "https://127.0.0.1:${lc_port:-8443}/")
  [ "$code" = 200 ] && cmp -s "$run/lc-body" "$1/usr/share/tempcomp/www/index.html" || return 1
  code=$(curl -s --cacert "$1$2" --digest -u "admin:$3" -o "$run/lc-body" -w '%{http_code}' "https://127.0.0.1:${lc_port:-8443}/cgi-bin/tempcomp_get")
  [ "$code" = 200 ] && [ "$(wc -l <"$run/lc-body")" -ge 3 ]
}
# wait_up ROOT CERT: until the server on 8443 answers (any status) or lpid is gone.
wait_up() {
  i=0
  until [ "$(curl -s --cacert "$1$2" -o /dev/null -w '%{http_code}' "https://127.0.0.1:${lc_port:-8443}/" 2>/dev/null)" != 000 ]; do
    if { [ -n "${lpid:-}" ] && ! kill -0 "$lpid" 2>/dev/null; } || [ "$i" -ge 400 ]; then return 1; fi
    i=$((i + 1)); sleep 0.05
  done
}
# wait_down: until nothing answers on 8443.
wait_down() {
  i=0
  until [ "$(curl -s -k -o /dev/null -w '%{http_code}' "https://127.0.0.1:${lc_port:-8443}/" 2>/dev/null)" = 000 ]; do
    [ "$i" -lt 400 ] || return 1; i=$((i + 1)); sleep 0.05
  done
}

# unit_value ROOT UNIT KEY: the values of KEY= in the installed unit, one a line.
unit_value() { sed -n "s/^$3=//p" "$1$lc_units/$2"; }
# The units under a real systemd (what setpriv does not show: systemd 257's User= with
# NoNewPrivileges=, the whole sandbox in /proc, the journal) are tests/device/systemd-machine.sh's.
# Here their commands run under setpriv for the stages a boot each would make slow.
# unit_wrap ROOT UNIT: setpriv and its options for the unit's User=, NoNewPrivileges= and
# CapabilityBoundingSet= (the options that apply under emulation), then its UMask.
unit_wrap() {
  u=$(unit_value "$1" "$2" User); caps=$(unit_value "$1" "$2" CapabilityBoundingSet)
  nnp=$(unit_value "$1" "$2" NoNewPrivileges)
  set -- setpriv
  [ -z "$u" ] || [ "$u" = root ] || set -- "$@" --reuid "$u" --regid "$u" --init-groups
  [ "$nnp" != yes ] || set -- "$@" --no-new-privs
  if [ -n "$caps" ]; then
    list=-all
    for c in $caps; do list="$list,+$(printf '%s' "${c#CAP_}" | tr 'A-Z' 'a-z')"; done
    set -- "$@" --bounding-set "$list"
  fi
  echo "$@"
}
# unit_start ROOT UNIT: the unit's ExecStartPre= and ExecStart= in order, in ROOT, under its
# user, umask and the options above; a long-running ExecStart (no Type=oneshot) is left
# running as lpid.
unit_start() {
  wrap=$(unit_wrap "$1" "$2")
  mask=$(unit_value "$1" "$2" UMask)
  type=$(unit_value "$1" "$2" Type)
  unit_value "$1" "$2" ExecStartPre >"$run/lc-pre"
  while read -r cmd; do
    chroot "$1" sh -c "umask ${mask:-0022}; exec $wrap $cmd" >>"$run/lc-unit.log" 2>&1 </dev/null || return 1
  done <"$run/lc-pre"
  cmd=$(unit_value "$1" "$2" ExecStart)
  if [ "$type" = oneshot ]; then
    chroot "$1" sh -c "umask ${mask:-0022}; exec $wrap $cmd" >>"$run/lc-unit.log" 2>&1 </dev/null
  else
    chroot "$1" sh -c "umask ${mask:-0022}; exec $wrap $cmd" >>"$run/lc-unit.log" 2>&1 </dev/null &
    lpid=$!
  fi
}
# sums ROOT KEY CERT: a digest of the device's key and certificate.
sums() { [ -s "$1$2" ] && [ -s "$1$3" ] && cat "$1$2" "$1$3" | md5sum | cut -d' ' -f1; }

t=$(now)
: >"$run/lc-unit.log"
agent_start --reply ack || bad "lifecycle: agent_sim did not start"

# --- an image: the package installed into a root that is not running
img=$run/image
device_root "$img"
if chroot "$img" dpkg -i /tmp/tempcomp.deb >"$run/lc-dpkg.log" 2>&1; then ok "image: dpkg -i into a chroot"
else cat "$run/lc-dpkg.log"; bad "image: dpkg -i into a chroot"; fi
p=$(paths_in "$img")
key=$(lc_path key "$p") cert=$(lc_path cert "$p") users=$(lc_path users "$p")
check "image: no key, certificate, users file or password file" \
  test ! -e "$img$key" -a ! -e "$img$cert" -a ! -e "$img$users" -a ! -e "$img$(dirname "$users")/admin-password"
check "image: no private key anywhere under /etc, /var, /root, /usr/local" \
  sh -c "! grep -rlsq 'PRIVATE KEY' '$img/etc' '$img/var' '$img/root' '$img/usr/local'"
check "image: the post-install said why it made nothing" grep -q 'not a running system' "$run/lc-dpkg.log"
wants=$img/etc/systemd/system/multi-user.target.wants
check "image: the first-start unit is enabled" test -L "$wants/tempcomp-web-first-start.service"
check "image: the standalone server is not enabled" test ! -e "$wants/tempcomp-web.service"
if systemd-analyze verify --man=no --root="$img" tempcomp-web.service tempcomp-web-first-start.service \
     >"$run/lc-verify.log" 2>&1 && ! grep -q . "$run/lc-verify.log"; then
  ok "systemd-analyze verify of both units (host, --root of the image)"
else cat "$run/lc-verify.log"; bad "systemd-analyze verify of both units (host, --root of the image)"; fi
# The server's sandbox keeps what the programs need: the host's SysV IPC (the agent's
# segments and semaphores) and the UDP socket to 127.0.0.1:4000.
web_unit=$img$lc_units/tempcomp-web.service
check "tempcomp-web.service: no PrivateIPC, PrivateNetwork or IPAddressDeny" \
  sh -c "! grep -Eq '^(PrivateIPC|PrivateNetwork|IPAddressDeny)=' '$web_unit'"
check "tempcomp-web.service: AF_INET allowed, @system-service (with @ipc) the call filter" \
  sh -c "grep -Eq '^RestrictAddressFamilies=(.* )?AF_INET( |\$)' '$web_unit' && grep -q '^SystemCallFilter=@system-service\$' '$web_unit'"
release_root "$img"

done_step "lifecycle image" "$t"
t=$(now)
# --- two devices flashed from the image, each started the first time through the units
for n in 1 2; do
  dev=$run/dev$n
  device_root "$dev" "$img"
  lpid=""
  if [ "$n" = 2 ]; then
    # Device 2 is provisioned: a chosen password dropped beside the users file after flashing.
    chosen=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
    mkdir -p "$dev$(dirname "$users")"
    (umask 077; printf '%s\n' "$chosen" >"$dev$(dirname "$users")/initial-password")
  fi
  if unit_start "$dev" tempcomp-web-first-start.service && unit_start "$dev" tempcomp-web.service &&
     wait_up "$dev" "$cert"; then
    ok "device $n: the units' commands ran in order (first start, -tt, server)"
  else cat "$run/lc-unit.log"; bad "device $n: the units' commands ran in order (first start, -tt, server)"; fi
  check "device $n: lighttpd runs as www-data" www_data
  if [ "$n" = 2 ]; then
    pw=$chosen
    check "device 2: the provisioning file was read once and removed, no password file made" \
      test ! -e "$dev$(dirname "$users")/initial-password" -a ! -e "$dev$(dirname "$users")/admin-password"
  else
    pw=$(password_of "$dev" "$users")
    check "device $n: the generated password is in the root-only file (0600)" \
      [ -n "$pw" -a "$(stat -c %a "$dev$(dirname "$users")/admin-password")" = 600 ]
  fi
  check "device $n: the password reached no output of the unit" sh -c "! grep -q '$pw' '$run/lc-unit.log'"
  check "device $n: the page and the readback, signed in with its own password" page "$dev" "$cert" "$pw"
  eval "pw$n=\$pw sum$n=\$(sums \"\$dev\" \"\$key\" \"\$cert\")"
  unserve
done
check "two devices: different keys and certificates" [ "$sum1" != "$sum2" ]
check "two devices: different passwords" [ "$pw1" != "$pw2" ]
# A second start of device 1 makes nothing new, and a provisioning file that comes after
# the login was made is removed unread.
echo unused >"$run/dev1$(dirname "$users")/initial-password"
users_sum=$(md5sum <"$run/dev1$users")
unit_start "$run/dev1" tempcomp-web-first-start.service
check "device 1, second start: key, certificate, users file and password kept" \
  [ "$(sums "$run/dev1" "$key" "$cert")" = "$sum1" -a "$(password_of "$run/dev1" "$users")" = "$pw1" -a "$(md5sum <"$run/dev1$users")" = "$users_sum" ]
check "device 1, second start: a late provisioning file removed unread" test ! -e "$run/dev1$(dirname "$users")/initial-password"

done_step "lifecycle two-devices" "$t"
t=$(now)
# --- the init script on device 2
dev=$run/dev2
initd() { chroot "$dev" "$lc_init" "$1" >>"$run/lc-init.log" 2>&1; }
: >"$run/lc-init.log"
lpid=""
check "init script: start" initd start
wait_up "$dev" "$cert" && page "$dev" "$cert" "$pw2"; check "init script: after start, the page is served" [ $? -eq 0 ]
pid1=$(cat "$dev/run/tempcomp-web.pid" 2>/dev/null)
check "init script: status says running" initd status
check "init script: start again keeps the running server" sh -c "chroot '$dev' $lc_init start >>'$run/lc-init.log' 2>&1 && [ \"\$(cat '$dev/run/tempcomp-web.pid')\" = '$pid1' ]"
check "init script: restart" initd restart
pid2=$(cat "$dev/run/tempcomp-web.pid" 2>/dev/null)
check "init script: restart gave a new server" [ -n "$pid2" -a "$pid2" != "$pid1" ]
wait_up "$dev" "$cert" && page "$dev" "$cert" "$pw2"; check "init script: after restart, the page is served" [ $? -eq 0 ]
check "init script: try-restart of a running server" initd try-restart
pid3=$(cat "$dev/run/tempcomp-web.pid" 2>/dev/null)
check "init script: try-restart gave a new server" [ -n "$pid3" -a "$pid3" != "$pid2" ]
# force-reload, which the usage offers and Debian's tools send after a configuration change.
check "init script: force-reload" initd force-reload
pid4=$(cat "$dev/run/tempcomp-web.pid" 2>/dev/null)
check "init script: force-reload gave a new server" [ -n "$pid4" -a "$pid4" != "$pid3" ]
# The certificate for the device's whole life, read and renewed with the device's own
# openssl (Debian 12's: 32-bit time_t), then served after the init script's restart.
served_fp() {
  echo | openssl s_client -connect 127.0.0.1:8443 2>/dev/null | openssl x509 -noout -fingerprint -sha256 2>/dev/null
}
check "device 2: its certificate runs from the epoch to 9999, valid for the device's own openssl" sh -c \
  "[ \"\$(chroot '$dev' openssl x509 -in '$cert' -noout -startdate -enddate | paste -sd' ')\" = \
     'notBefore=Jan  1 00:00:00 1970 GMT notAfter=Dec 31 23:59:59 9999 GMT' ] &&
   chroot '$dev' openssl verify -partial_chain -CAfile '$cert' '$cert' >/dev/null"
key_sum=$(md5sum <"$dev$key")
chroot "$dev" /usr/sbin/tempcomp-web-setup --renew --hosts renewed.example >"$run/lc-renew.log" 2>&1
check "device 2: --renew for another name: renewed, the key kept, both fingerprints said" sh -c \
  "grep -q 'fingerprint was' '$run/lc-renew.log' && grep -q 'fingerprint now' '$run/lc-renew.log' &&
   [ \"\$(md5sum <'$dev$key')\" = '$key_sum' ] &&
   chroot '$dev' openssl x509 -in '$cert' -noout -ext subjectAltName | grep -q 'DNS:renewed.example'"
check "init script: restart after the renewal" initd restart
pid2=$(cat "$dev/run/tempcomp-web.pid" 2>/dev/null)
wait_up "$dev" "$cert"
check "init script: after the restart, the renewed certificate is served" \
  [ "$(served_fp)" = "$(openssl x509 -in "$dev$cert" -noout -fingerprint -sha256)" ]
check "init script: stop" initd stop
# gone_now PID: already gone, or a zombie not yet reaped, when stop returns (no waiting).
gone_now() { ! kill -0 "$1" 2>/dev/null || grep -q '^State:[[:space:]]*Z' "/proc/$1/status"; }
check "init script: the server is gone when stop returns" gone_now "$pid2"
check "init script: stopped, nothing answers" wait_down
chroot "$dev" "$lc_init" status >>"$run/lc-init.log" 2>&1
check "init script: status after stop exits 3" [ $? -eq 3 ]
# try-restart restarts only what runs: a stopped server stays stopped.
check "init script: try-restart of a stopped server starts nothing" \
  sh -c "chroot '$dev' $lc_init try-restart >>'$run/lc-init.log' 2>&1 && [ ! -e '$dev/run/tempcomp-web.pid' ]"
[ ! -e "$dev/run/tempcomp-web.pid" ] || initd stop
# A pid file left by a server that died: status 1 (LSB), and start still starts.
echo 999999 >"$dev/run/tempcomp-web.pid"
chroot "$dev" "$lc_init" status >>"$run/lc-init.log" 2>&1
check "init script: status with a stale pid file exits 1" [ $? -eq 1 ]
chroot "$dev" "$lc_init" reload >>"$run/lc-init.log" 2>&1
check "init script: reload (not supported) exits 3" [ $? -eq 3 ]
rm -f "$dev/run/tempcomp-web.pid"
# The HTTPS port taken by another program: start fails with lighttpd's reason, and leaves
# no pid file behind.
python3 -c 'import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", 8443)); s.listen(); print("listening", flush=True); time.sleep(600)' \
  >"$run/lc-squat.out" 2>&1 </dev/null &
squat=$!
i=0
until grep -q listening "$run/lc-squat.out" || [ "$i" -ge 200 ]; do i=$((i + 1)); sleep 0.05; done
chroot "$dev" "$lc_init" start >"$run/lc-bind.log" 2>&1; rc=$?
out=$(cat "$run/lc-bind.log")
check "init script: port in use: start fails (status $rc)" [ "$rc" -ne 0 ]
check "init script: port in use: lighttpd's reason is shown" sh -c "printf '%s\n' \"\$1\" | grep -qi 'address already in use'" sh "$out"
check "init script: port in use: no pid file left" test ! -e "$dev/run/tempcomp-web.pid"
kill "$squat"; wait "$squat" 2>/dev/null
# A server that ignores TERM (a sleep named lighttpd, TERM ignored across its exec): stop
# kills it after its bound, and says so.
cp "$dev/bin/sleep" "$dev/tmp/lighttpd"
chroot "$dev" sh -c 'trap "" TERM; exec /tmp/lighttpd 120' </dev/null >/dev/null 2>&1 &
stuck=$!
i=0
until [ "$(cat "/proc/$stuck/comm" 2>/dev/null)" = lighttpd ] || [ "$i" -ge 200 ]; do i=$((i + 1)); sleep 0.05; done
echo "$stuck" >"$dev/run/tempcomp-web.pid"
chroot "$dev" "$lc_init" stop >"$run/lc-kill.log" 2>&1; rc=$?
check "init script: a server that ignores TERM is killed by stop (status $rc)" \
  sh -c "[ $rc -eq 0 ] && grep -q 'killed' '$run/lc-kill.log' &&
         { ! kill -0 $stuck 2>/dev/null || grep -q '^State:[[:space:]]*Z' /proc/$stuck/status; }"
wait "$stuck" 2>/dev/null
rm -f "$dev/tmp/lighttpd" "$dev/run/tempcomp-web.pid"
# After a reboot the pid file's number may name another process: not taken for the server.
sleep 600 &
other=$!
echo "$other" >"$dev/run/tempcomp-web.pid"
chroot "$dev" "$lc_init" status >>"$run/lc-init.log" 2>&1
check "init script: a stale pid file naming another process: status exits 1 (dead, its pid file left)" [ $? -eq 1 ]
initd start && wait_up "$dev" "$cert" && page "$dev" "$cert" "$pw2"
check "init script: a stale pid file naming another process: start serves the page" [ $? -eq 0 ]
[ "$(cat "$dev/run/tempcomp-web.pid" 2>/dev/null)" = "$other" ] && rm -f "$dev/run/tempcomp-web.pid"
initd stop
check "init script: stop left the other process alone" kill -0 "$other"
kill "$other"; wait "$other" 2>/dev/null
wait_down

done_step "lifecycle init-script" "$t"
t=$(now)
# --- a read-only root with a fresh tmpfs /var at every boot; the secrets on /data
dev=$run/dev3
device_root "$dev" "$img"
release_root "$dev"
# The integrator's one edit: the settings blocks point at the writable partition.
sed -i -e '/^## Settings/,/^## End of settings/s|^\(var\.tempcomp_tls_[a-z]* *= *"\)/etc/tempcomp/|\1/data/tempcomp/|' \
  "$dev/etc/tempcomp/lighttpd.conf"
sed -i -e '/^## Settings/,/^## End of settings/s|^\(var\.tempcomp_users *= *"\)/etc/tempcomp/|\1/data/tempcomp/|' \
  "$dev/etc/lighttpd/conf-available/50-tempcomp.conf"
mkdir -p "$dev/data" "$run/data3"
boot=$run/boot3
mkdir -p "$boot"
extra_roots="$extra_roots $boot"
# ro_boot: mounts the read-only root, a fresh /var, /run and /tmp, and the data partition.
ro_boot() {
  mount --bind "$dev" "$boot" && mount -o remount,bind,ro "$boot" &&
  mount -t tmpfs -o mode=0755 tmpfs "$boot/var" &&
  mount -t tmpfs -o mode=0755 tmpfs "$boot/run" &&
  mount -t tmpfs -o mode=1777 tmpfs "$boot/tmp" &&
  mount --bind "$run/data3" "$boot/data" && device_mounts "$boot"
}
for b in 1 2; do
  if ro_boot; then
    check "read-only root, boot $b: / is read-only" sh -c "! chroot '$boot' touch /etc/x 2>/dev/null"
    : >"$run/lc-init.log"
    if chroot "$boot" "$lc_init" start >>"$run/lc-init.log" 2>&1 && wait_up "$boot" /data/tempcomp/tls/cert.pem; then
      ok "read-only root, boot $b: the init script started the server"
    else cat "$run/lc-init.log" "$boot/var/log/tempcomp/error.log"; bad "read-only root, boot $b: the init script started the server"; fi
    pw=$(password_of "$boot" /data/tempcomp/users)
    check "read-only root, boot $b: the page, signed in" page "$boot" /data/tempcomp/tls/cert.pem "$pw"
    eval "rsum$b=\$(sums \"\$boot\" /data/tempcomp/tls/key.pem /data/tempcomp/tls/cert.pem)"
    chroot "$boot" "$lc_init" stop >>"$run/lc-init.log" 2>&1
    wait_down
  else bad "read-only root, boot $b: mounts"; fi
  umount -R "$boot"
done
check "read-only root: the second boot kept the first boot's key and certificate" [ -n "$rsum1" -a "$rsum1" = "$rsum2" ]
check "read-only root: nothing was made under /etc/tempcomp" test ! -e "$dev/etc/tempcomp/tls" -a ! -e "$dev/etc/tempcomp/users"

done_step "lifecycle read-only-root" "$t"
t=$(now)
# --- install, upgrade, remove and purge on a running system, the log folder a tmpfs mount point
dev=$run/dev4
device_root "$dev"
logd=$dev/var/log/tempcomp
mkdir -p "$logd" && mount -t tmpfs -o mode=0750,uid=33,gid=33 tmpfs "$logd"
dpkg_run() { booted "$dev" "$@" >"$run/lc-dpkg.log" 2>&1 || { cat "$run/lc-dpkg.log"; return 1; }; }
check "running system, log folder a tmpfs: dpkg -i" dpkg_run dpkg -i /tmp/tempcomp.deb
p=$(paths_in "$dev")
key=$(lc_path key "$p") cert=$(lc_path cert "$p") users=$(lc_path users "$p")
check "running system: the install made key, certificate and users file at once" \
  test -s "$dev$key" -a -s "$dev$cert" -a -s "$dev$users"
lpid=""
chroot "$dev" /usr/sbin/lighttpd -D -f /etc/tempcomp/lighttpd.conf 2>>"$run/lc-unit.log" &
lpid=$!
wait_up "$dev" "$cert" && page "$dev" "$cert" "$(password_of "$dev" "$users")"
check "running system: the page works right after the install" [ $? -eq 0 ]
unserve
echo "the administrator's own" >"$logd/notes.txt"
# The state moved to /srv/tempcomp through the settings blocks; an upgrade makes nothing.
mkdir -p "$dev/srv/tempcomp/tls"
mv "$dev$key" "$dev$cert" "$dev/srv/tempcomp/tls/" && mv "$dev$users" "$dev$(dirname "$users")/admin-password" "$dev/srv/tempcomp/"
sed -i -e '/^## Settings/,/^## End of settings/s|"/etc/tempcomp/tls/|"/srv/tempcomp/tls/|' "$dev/etc/tempcomp/lighttpd.conf"
sed -i -e '/^## Settings/,/^## End of settings/s|"/etc/tempcomp/users"|"/srv/tempcomp/users"|' \
  "$dev/etc/lighttpd/conf-available/50-tempcomp.conf"
moved=$(cat "$dev/srv/tempcomp/tls/key.pem" "$dev/srv/tempcomp/tls/cert.pem" "$dev/srv/tempcomp/users" | md5sum)
check "upgrade with the state moved: dpkg -i again" dpkg_run dpkg -i /tmp/tempcomp.deb
check "upgrade with the state moved: nothing new under /etc/tempcomp" \
  test ! -e "$dev$key" -a ! -e "$dev$cert" -a ! -e "$dev$users"
check "upgrade with the state moved: the moved files unchanged" \
  [ "$(cat "$dev/srv/tempcomp/tls/key.pem" "$dev/srv/tempcomp/tls/cert.pem" "$dev/srv/tempcomp/users" | md5sum)" = "$moved" ]
mount -o remount,ro "$logd"
check "log folder read-only: upgrade (dpkg -i again)" dpkg_run dpkg -i /tmp/tempcomp.deb
chroot "$dev" lighty-enable-mod tempcomp >/dev/null 2>&1
check "dpkg -r with the log folder read-only" dpkg_run dpkg -r tempcomp
check "dpkg -r: the snippet it had enabled is disabled" test ! -e "$dev/etc/lighttpd/conf-enabled/50-tempcomp.conf"
check "dpkg -r: Debian's lighttpd configuration still loads" chroot "$dev" lighttpd -tt -f /etc/lighttpd/lighttpd.conf
check "reinstall after dpkg -r: the snippet is enabled again" sh -c \
  "unshare --pid --fork --mount --mount-proc=/proc --root='$dev' dpkg -i /tmp/tempcomp.deb >/dev/null 2>&1 && test -e '$dev/etc/lighttpd/conf-enabled/50-tempcomp.conf'"
# dpkg -r masked the first-start unit; left masked, a boot would skip it and
# tempcomp-web.service, which requires it, would not start.
check "reinstall after dpkg -r: the first-start unit is enabled and not masked" sh -c \
  "test ! -e '$dev/etc/systemd/system/tempcomp-web-first-start.service' -a ! -L '$dev/etc/systemd/system/tempcomp-web-first-start.service' &&
   test -L '$dev/etc/systemd/system/multi-user.target.wants/tempcomp-web-first-start.service'"
check "dpkg -P with the log folder read-only" dpkg_run dpkg -P tempcomp
check "purged: the moved key, certificate and users file gone" \
  test ! -e "$dev/srv/tempcomp/tls/key.pem" -a ! -e "$dev/srv/tempcomp/tls/cert.pem" -a ! -e "$dev/srv/tempcomp/users"
check "purged: the log mount point and the administrator's file stay" \
  sh -c "mountpoint -q '$logd' && test -f '$logd/notes.txt'"
mount -o remount,rw "$logd"
check "log folder a writable tmpfs: install again" dpkg_run dpkg -i /tmp/tempcomp.deb
chroot "$dev" /usr/sbin/lighttpd -D -f /etc/tempcomp/lighttpd.conf 2>>"$run/lc-unit.log" &
lpid=$!
# Purged, then installed again: the state is back at the configuration's own paths.
cert=$(lc_path cert "$(paths_in "$dev")")
check "log folder a writable tmpfs: the server starts" wait_up "$dev" "$cert"; unserve
# The device logs to syslog by default; with file logs the server keeps error.log and its
# rotation here: those names are ours, for purge to remove.
for f in error.log error.log.1; do echo "a log line" >"$logd/$f" && chown 33:33 "$logd/$f"; done
check "dpkg -P with the log folder a writable tmpfs mount point" dpkg_run dpkg -P tempcomp
check "purged: our log gone, the administrator's file and the mount point stay" \
  sh -c "test ! -e '$logd/error.log' && test -f '$logd/notes.txt' && mountpoint -q '$logd'"
check "purged: /etc/tempcomp and the package's state gone" test ! -e "$dev/etc/tempcomp" -a ! -e "$dev/var/lib/tempcomp"

done_step "lifecycle log-folder-lifecycle" "$t"
t=$(now)
# --- image builds that look like running systems: a container building an image (ischroot
# says "not a chroot" there) and a policy-rc.d that refuses starts; and a device that runs
# in a container and says so. Each in its own PID namespace whose PID 1 is in the root.
# The container marks are checked also where systemd-detect-virt is absent (a userland
# without systemd), which otherwise finds them first.
# what|what the builder leaves in the root|secrets made|TEMPCOMP_FIRST_START
while IFS='|' read -r build mark want first; do
  dev=$run/ctr
  device_root "$dev"
  (cd "$dev" && eval "$mark")
  if booted "$dev" env TEMPCOMP_FIRST_START="$first" dpkg -i /tmp/tempcomp.deb >"$run/lc-dpkg.log" 2>&1 </dev/null
  then
    p=$(paths_in "$dev")
    key=$(lc_path key "$p") cert=$(lc_path cert "$p") users=$(lc_path users "$p")
    if [ "$want" = none ]; then
      check "$build: no key, certificate, users file or password file" \
        test ! -e "$dev$key" -a ! -e "$dev$cert" -a ! -e "$dev$users" -a ! -e "$dev$(dirname "$users")/admin-password"
      check "$build: the post-install said why" grep -q 'not a running system' "$run/lc-dpkg.log"
    else
      check "$build: key, certificate and users file made at install" test -s "$dev$key" -a -s "$dev$cert" -a -s "$dev$users"
    fi
  else cat "$run/lc-dpkg.log"; bad "$build: dpkg -i"; fi
  release_root "$dev"
done <<'CASES'
image build in an nspawn container (/run/systemd/container)|mkdir -p run/systemd && echo systemd-nspawn >run/systemd/container|none
docker build (/.dockerenv)|: >.dockerenv|none
podman build (/run/.containerenv)|: >run/.containerenv|none
nspawn, no systemd-detect-virt (its marks alone)|rm -f usr/bin/systemd-detect-virt && mkdir -p run/systemd && echo systemd-nspawn >run/systemd/container|none
docker build, no systemd-detect-virt|rm -f usr/bin/systemd-detect-virt && : >.dockerenv|none
podman build, no systemd-detect-virt|rm -f usr/bin/systemd-detect-virt && : >run/.containerenv|none
image build with a policy-rc.d that refuses starts (exit 101)|printf '#!/bin/sh\nexit 101\n' >usr/sbin/policy-rc.d && chmod 755 usr/sbin/policy-rc.d|none
a device running in a container, TEMPCOMP_FIRST_START=install|mkdir -p run/systemd && echo docker >run/systemd/container|made|install
an image built on a running system, TEMPCOMP_FIRST_START=boot (no container mark)|:|none|boot
CASES
done_step "lifecycle container-builds" "$t"

t=$(now)
# --- an unattended upgrade from the previous release: its integrator edited the settings
# blocks and wrote the page settings beside the page, as that release's README said, and
# runs the standalone server; no terminal, no --force-conf*.
if [ -z "${DI_PREVIOUS_DEB:-}" ]; then
  echo "SKIP upgrade from the previous release: no previous package (its commit is not in this checkout; --previous-deb)"
else
  dev=$run/dev6
  device_root "$dev"
  cp "$DI_PREVIOUS_DEB" "$dev/tmp/previous.deb"
  # The running SysV init's runlevel, which invoke-rc.d asks (no init writes utmp here).
  # Replaced from inside the root: the userland's runlevel is an absolute link, which a
  # write from outside would follow to the host's file.
  chroot "$dev" sh -c 'rm -f /usr/sbin/runlevel && printf "#!/bin/sh\necho \"N 2\"\n" >/usr/sbin/runlevel && chmod 755 /usr/sbin/runlevel' ||
    bad "upgrade: the runlevel stand-in"
  old=$(dpkg-deb -f "$DI_PREVIOUS_DEB" Version) new=$(dpkg-deb -f "$DI_DEB" Version)
  check "upgrade: $old installed on a running system" dpkg_run dpkg -i /tmp/previous.deb
  p=$(paths_in "$dev")
  key=$(lc_path key "$p") cert=$(lc_path cert "$p") users=$(lc_path users "$p")
  pw=$(password_of "$dev" "$users")
  sed -i -e '/^## Settings/,/^## End of settings/s|^\(var\.tempcomp_https_port *= *\)8443|\19443|' \
    "$dev/etc/tempcomp/lighttpd.conf"
  mkdir -p "$dev/srv/tempcomp" && mv "$dev$users" "$dev/srv/tempcomp/users"
  sed -i -e '/^## Settings/,/^## End of settings/s|"/etc/tempcomp/users"|"/srv/tempcomp/users"|' \
    "$dev/etc/lighttpd/conf-available/50-tempcomp.conf"
  cmake -DTEMPCOMP_PAGE_LABEL="Air offset" -DTEMPCOMP_PAGE_UNIT="°C" \
    -DOUT="$dev/usr/share/tempcomp/www/settings.json" -P "$top/deploy/page-settings.cmake" >>"$run/lc-unit.log" 2>&1
  chroot "$dev" update-rc.d tempcomp-web enable >/dev/null 2>&1
  # The device running: a PID namespace whose PID 1 lives in the root, kept for the stage.
  # The server and the upgrade run in it, so ischroot and invoke-rc.d see the running device.
  unshare --kill-child --pid --fork --mount --mount-proc=/proc --root="$dev" /bin/sleep 600 </dev/null >/dev/null 2>&1 &
  holder=$!
  i=0 pid1=""
  until [ -n "$pid1" ] || [ "$i" -ge 200 ]; do
    pid1=$(awk '{ print $1 }' "/proc/$holder/task/$holder/children" 2>/dev/null); i=$((i + 1)); sleep 0.05
  done
  on_device() { nsenter --target "$pid1" --pid --mount --root --wd "$@"; }
  lc_port=9443
  : >"$run/lc-init.log"
  if on_device "$lc_init" start >>"$run/lc-init.log" 2>&1 && wait_up "$dev" "$cert"; then
    ok "upgrade: $old's server runs with the edits (HTTPS on 9443)"
  else cat "$run/lc-init.log"; bad "upgrade: $old's server runs with the edits (HTTPS on 9443)"; fi
  pid_old=$(cat "$dev/run/tempcomp-web.pid" 2>/dev/null)
  if on_device env DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/tempcomp.deb </dev/null >"$run/lc-upgrade.log" 2>&1; then
    ok "upgrade to $new: dpkg -i, no terminal, no --force-conf*"
  else cat "$run/lc-upgrade.log"; bad "upgrade to $new: dpkg -i, no terminal, no --force-conf*"; fi
  sed 's/^/    /' "$run/lc-upgrade.log"
  check "upgrade: no conffile prompt, $new installed" sh -c \
    "! grep -q 'Configuration file' '$run/lc-upgrade.log' && [ \"\$(chroot '$dev' dpkg-query -W -f '\${Status} \${Version}' tempcomp)\" = 'install ok installed $new' ]"
  site=$dev/etc/tempcomp/site.conf
  check "upgrade: the edited settings are in site.conf" sh -c \
    "grep -qx 'var.tempcomp_https_port := 9443' '$site' && grep -qx 'var.tempcomp_users := \"/srv/tempcomp/users\"' '$site'"
  check "upgrade: both configuration files are $new's, the edited ones kept as .dpkg-old" sh -c \
    "for f in /etc/tempcomp/lighttpd.conf /etc/lighttpd/conf-available/50-tempcomp.conf; do
       dpkg-deb --fsys-tarfile '$DI_DEB' | tar -xO \".\$f\" | cmp -s - '$dev'\$f && [ -f '$dev'\$f.dpkg-old ] || exit 1; done"
  check "upgrade: the page settings moved to /etc/tempcomp/settings.json" sh -c \
    "grep -q 'Air offset' '$dev/etc/tempcomp/settings.json' && [ -L '$dev/usr/share/tempcomp/www/settings.json' ]"
  pid_new=$(cat "$dev/run/tempcomp-web.pid" 2>/dev/null)
  check "upgrade: the running server was restarted (pid $pid_old, now $pid_new, in the device's PID namespace)" \
    sh -c "[ -n '$pid_new' ] && [ '$pid_new' != '$pid_old' ] && ! nsenter --target '$pid1' --pid --mount --root kill -0 '$pid_old' 2>/dev/null"
  wait_up "$dev" "$cert" && page "$dev" "$cert" "$pw"
  check "upgrade: the page on 9443, signed in with the moved users file" [ $? -eq 0 ]
  served=$(curl -s --cacert "$dev$cert" --digest -u "admin:$pw" https://127.0.0.1:9443/settings.json)
  check "upgrade: the page settings are served" sh -c "printf '%s' \"\$1\" | grep -q 'Air offset'" sh "$served"
  # An upgrade to the same release again: the integrator's files stay as they are.
  sums=$(cat "$site" "$dev/etc/tempcomp/settings.json" | md5sum)
  check "upgrade again ($new over $new): unattended" sh -c \
    "nsenter --target '$pid1' --pid --mount --root env DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/tempcomp.deb </dev/null >'$run/lc-upgrade.log' 2>&1"
  check "upgrade again: site.conf and settings.json unchanged" [ "$(cat "$site" "$dev/etc/tempcomp/settings.json" | md5sum)" = "$sums" ]
  # Removed, not purged: the init scripts stay (conffiles), and a boot runs them.
  check "dpkg -r after the upgrade (stops the server)" sh -c \
    "nsenter --target '$pid1' --pid --mount --root dpkg -r tempcomp >'$run/lc-dpkg.log' 2>&1"
  check "dpkg -r: the server is gone" wait_down
  for s in tempcomp-web-first-start tempcomp-web; do
    check "removed, not purged: /etc/init.d/$s start at boot exits 0" \
      sh -c "[ -x '$dev/etc/init.d/$s' ] && chroot '$dev' /etc/init.d/$s start >>'$run/lc-init.log' 2>&1"
  done
  check "dpkg -P: site.conf and settings.json gone with the rest" sh -c \
    "chroot '$dev' dpkg -P tempcomp >'$run/lc-dpkg.log' 2>&1 && [ ! -e '$site' ] && [ ! -e '$dev/etc/tempcomp/settings.json' ] && [ ! -e '$dev/etc/init.d/tempcomp-web' ]"
  lc_port=8443
  # The namespace ends with its PID 1 (unshare itself ignores TERM while it waits).
  kill -KILL "$pid1"; wait "$holder" 2>/dev/null
  release_root "$dev"
fi
done_step "lifecycle upgrade" "$t"

t=$(now)
# --- apt-get install --no-install-recommends, offline, then the standalone server
dev=$run/dev5
device_root "$dev"
check "apt-get install --no-install-recommends (offline, dependencies present)" \
  dpkg_run apt-get install -y --no-install-recommends -o Debug::NoLocking=1 /tmp/tempcomp.deb
check "the package depends on lighttpd-mod-openssl" sh -c \
  "chroot '$dev' dpkg-query -W -f '\${Depends}' tempcomp | grep -q 'lighttpd-mod-openssl'"
p=$(paths_in "$dev")
key=$(lc_path key "$p") cert=$(lc_path cert "$p") users=$(lc_path users "$p")
lpid=""
if unit_start "$dev" tempcomp-web-first-start.service && unit_start "$dev" tempcomp-web.service &&
   wait_up "$dev" "$cert"; then ok "apt-get install: the standalone server starts"
else cat "$run/lc-unit.log"; bad "apt-get install: the standalone server starts"; fi
page "$dev" "$cert" "$(password_of "$dev" "$users")"; check "apt-get install: the page, signed in" [ $? -eq 0 ]
unserve
agent_stop
done_step "lifecycle apt-get" "$t"
