#!/bin/sh
# The whole stack in an emulated Debian 12 armhf userland, the device's own: the project's
# armhf package installed with that userland's dpkg, the snippet enabled, the set-up command
# run, the ARM lighttpd (as www-data) serving the ARM programs with the ARM agent_sim, and
# the HTTP and browser tests run against it from the host, all in a private network, IPC
# and PID namespace.
#
# usage: tests/device/device-image.sh [--suite bookworm|trixie] [--deb FILE] [--agent FILE] [--dir DIR]
#          [--name NAME] [--previous-deb FILE] [--userland-only] [--with PKG,...]
#   --suite  the userland's release: bookworm (Debian 12, default) or trixie (Debian 13,
#            64-bit time: its package is scripts/package.sh --arm-t64's, its default
#            folder build/device-image-trixie)
#   --deb    the armhf package (default: built with scripts/package.sh --arm in DIR)
#   --name   the package it builds listens on every address and answers to NAME
#            (TEMPCOMP_HTTP_BIND=all, TEMPCOMP_HOSTS=NAME); the standalone server is
#            then also tested under the device's names, on an address other than loopback
#   --agent  the ARM agent_sim (default: build-arm/bin/agent_sim)
#   --previous-deb  the previous release's armhf package, which the upgrade stage upgrades
#            from (default: built from that release's commit, where the checkout has it)
#   --dir    work folder (default: build/device-image); the userland is cached there as
#            rootfs/ (reused while its stamp matches the package list) and each run works
#            on a copy of it in run-PID/, removed at the end.
#   --userland-only  makes (or checks) the cached userland and stops (tests/device/arm-machine.sh)
#   --with   more packages in the userland (tests/device/systemd-machine.sh: systemd as init)
# Needs root (debootstrap, a full identity map in a user namespace), the ARM build
# (build-arm/) and what `scripts/install-deps.sh image package web` installs
# (qemu-user-static and debootstrap; the package build; Chromium and node).
# Prints "ok"/"FAIL" per check and, last, "device-image: N passed, N failed".
# Environment: TEMPCOMP_DEVICE_BINFMT=host registers the handler on the host even where a
# private binfmt_misc instance is possible; TEMPCOMP_DEVICE_DEBUG=COMMAND runs COMMAND
# against the running device after the tests (with the tests' environment);
# TEMPCOMP_DEBIAN_MIRROR overrides the host's Debian mirror.

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
self=$top/tests/device/device-image.sh

suite=${DI_SUITE:-bookworm}   # the later stages get it from the first
arch=armhf
# What the set-up command and the tests need inside, beside the minbase system. busybox
# (its one binary; no applet links) stands in for a small device's tools in the file-log
# stage.
include=lighttpd,lighttpd-mod-openssl,openssl,busybox${DI_WITH:+,$DI_WITH}

now() { date +%s.%N; }
# done_step NAME START [DIR]: how long the step took and, with DIR, what the folder holds.
done_step() {
  secs=$(awk -v a="$2" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')
  size=""
  [ $# -lt 3 ] || size=", disk $(du -sh "$3" 2>/dev/null | cut -f1) in ${3#"$top"/}"
  echo "device-image: step $1 took ${secs} s$size"
}

# ---------------------------------------------------------------- stage 1: on the host
if [ "${1:-}" != "--stage" ]; then
  deb="" agent=$top/build-arm/bin/agent_sim agent_given="" dir="" name="" previous=""
  while [ $# -gt 0 ]; do
    case "$1" in
      -h|--help) sed -n '2,/^set -u/p' "$0" | sed '/^set -u/d; s/^# \{0,1\}//'; exit 0 ;;
      --name) name=$2; shift 2 ;;
      --suite) suite=$2; shift 2 ;;
      --deb) deb=$2; shift 2 ;;
      --previous-deb) previous=$2; shift 2 ;;
      --agent) agent=$2 agent_given=1; shift 2 ;;
      --dir) dir=$2; shift 2 ;;
      --userland-only) export DI_USERLAND_ONLY=1; shift ;;
      --with) export DI_WITH="$2"; shift 2 ;;
      *) echo "device-image: unknown argument $1" >&2; exit 2 ;;
    esac
  done
  case "$suite" in
    bookworm) pkg=--arm; [ -n "$dir" ] || dir=$top/build/device-image ;;
    trixie) pkg=--arm-t64; [ -n "$dir" ] || dir=$top/build/device-image-trixie ;;
    *) echo "device-image: --suite bookworm or trixie" >&2; exit 2 ;;
  esac
  export DI_SUITE="$suite"
  # The files given are checked first, before anything is built or fetched.
  for f in "--deb:$deb" "--previous-deb:$previous" "--agent:${agent_given:+$agent}"; do
    [ -z "${f#*:}" ] || [ -f "${f#*:}" ] || { echo "device-image: ${f%%:*} ${f#*:}: no such file" >&2; exit 2; }
  done
  if [ "$(id -u)" -ne 0 ]; then
    echo "device-image: SKIP (needs root: debootstrap and a full identity map in a user namespace)"
    echo "device-image: 0 passed, 0 failed"
    exit 0
  fi
  for tool in debootstrap unshare curl; do
    command -v "$tool" >/dev/null || { echo "device-image: $tool missing: scripts/install-deps.sh image" >&2; exit 1; }
  done
  # The handler the kernel runs ARM programs with: qemu-user-static's, with the F flag
  # (interpreter opened when registered), so it works inside the chroot too.
  conf=/usr/lib/binfmt.d/qemu-arm.conf
  line=$(cat "$conf" 2>/dev/null)
  case "$line" in :qemu-arm:M:*) handler_ok=1 ;; *) handler_ok=0 ;; esac
  case "${line##*:}" in *F*) ;; *) handler_ok=0 ;; esac   # the flags are the last field
  [ "$handler_ok" -eq 1 ] ||
    { echo "device-image: $conf is not qemu-user-static's (flag F): scripts/install-deps.sh image" >&2; exit 1; }
  [ -f "$agent" ] || [ -n "${DI_USERLAND_ONLY:-}" ] || { echo "device-image: $agent missing (build build-arm first)" >&2; exit 1; }
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [ -z "$deb" ] && [ -z "${DI_USERLAND_ONLY:-}" ]; then
    t=$(now)
    # Its own build folder (dir/build-pkg-arm): a checkout's other builds are left alone.
    [ -z "$name" ] || export TEMPCOMP_HTTP_BIND=all TEMPCOMP_HOSTS="$name"
    deb=$("$top/scripts/package.sh" "$pkg" --out-dir "$dir" 2>"$dir/package.log") || {
      tail -n 30 "$dir/package.log" >&2; echo "device-image: package build failed (log: $dir/package.log)" >&2; exit 1; }
    done_step package "$t"
  fi
  [ -f "$deb" ] || [ -n "${DI_USERLAND_ONLY:-}" ] || { echo "device-image: $deb missing" >&2; exit 1; }
  # The previous release (1.0.0), for the upgrade stage on the Debian 12 userland: built
  # once from its commit into its own folder.
  previous_commit=b95c461
  if [ -z "$previous" ] && [ "$suite" = bookworm ] && [ -z "${DI_USERLAND_ONLY:-}" ] &&
     git -c safe.directory='*' -C "$top" cat-file -e "$previous_commit^{commit}" 2>/dev/null; then
    t=$(now)
    pdir=$dir/previous-$previous_commit
    previous=$(ls "$pdir"/build-pkg-arm/tempcomp_*_armhf.deb 2>/dev/null | head -n 1)
    if [ -z "$previous" ]; then
      rm -rf "$pdir"; mkdir -p "$pdir/src"
      git -c safe.directory='*' -C "$top" archive "$previous_commit" | tar -x -C "$pdir/src" &&
        # 1.0.0 knows no "all": every IPv4 address, as near as it gets.
        previous=$(TEMPCOMP_HTTP_BIND=0.0.0.0 sh "$pdir/src/scripts/package.sh" --arm --out-dir "$pdir" 2>"$pdir/package.log") || {
        tail -n 30 "$pdir/package.log" >&2; echo "device-image: the previous release's package failed (log: $pdir/package.log)" >&2; exit 1; }
    fi
    done_step previous-package "$t"
  fi
  [ -z "$previous" ] || previous=$(cd "$(dirname "$previous")" && pwd)/$(basename "$previous")
  export DI_PREVIOUS_DEB="$previous"
  deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
  agent=$(cd "$(dirname "$agent")" && pwd)/$(basename "$agent")
  # Each run works in run-PID; those of runs that are gone (killed) are removed here.
  for old in "$dir"/run-*; do
    [ -d "$old" ] || continue
    kill -0 "${old##*-}" 2>/dev/null || rm -rf --one-file-system "$old"
  done
  export DI_DEB="$deb" DI_AGENT="$agent" DI_DIR="$dir" DI_LINE="$line" DI_RUN="$dir/run-$$"

  # A private binfmt_misc instance needs a user namespace of its own (kernel 6.7 and later).
  # TEMPCOMP_DEVICE_BINFMT=host takes the host's even so (to try that path).
  if [ "${TEMPCOMP_DEVICE_BINFMT:-}" != host ] &&
     unshare --user --map-root-user --mount sh -c 'mount -t binfmt_misc none /proc/sys/fs/binfmt_misc' 2>/dev/null; then
    echo "device-image: binfmt_misc: a private instance in a user namespace (nothing registered on the host)"
    sync=$(mktemp -d)
    # The stages below clean up after themselves on the same signal; wait for them.
    trap 'wait "$child"; rm -rf "$sync"; exit 130' INT
    trap 'wait "$child"; rm -rf "$sync"; exit 143' TERM
    mkfifo "$sync/go"
    # The child waits on the fifo until its identity map (host ids 0-65535 as they are,
    # so the cached userland's owners are real) is written from here.
    # env: a background job starts with INT ignored, and the stages could not trap it.
    env --default-signal=INT,QUIT unshare --user --mount \
      sh -c 'read -r _ <"$1" && shift && exec "$@"' map "$sync/go" "$self" --stage userns private &
    child=$!
    i=0
    while [ "$(readlink "/proc/$child/ns/user" 2>/dev/null)" = "$(readlink /proc/self/ns/user)" ]; do
      i=$((i + 1)); [ "$i" -lt 200 ] || { kill "$child"; echo "device-image: no user namespace" >&2; exit 1; }
      sleep 0.01
    done
    echo '0 0 65536' >"/proc/$child/uid_map" && echo '0 0 65536' >"/proc/$child/gid_map" || {
      kill "$child"; echo "device-image: could not write the identity map" >&2; exit 1; }
    echo go >"$sync/go"
    wait "$child"; rc=$?
    rm -rf "$sync"
    exit "$rc"
  fi

  # No private instance: the host's, with a handler of our own name, removed at the end.
  echo "device-image: binfmt_misc: the host's (no private instance here, or TEMPCOMP_DEVICE_BINFMT=host); handler registered for this run and removed at the end"
  bm=/proc/sys/fs/binfmt_misc
  mounted=0
  if [ ! -e "$bm/register" ]; then
    mount -t binfmt_misc binfmt_misc "$bm" || { echo "device-image: cannot mount binfmt_misc" >&2; exit 1; }
    mounted=1
  fi
  name=tempcomp-device-image-$$
  cleanup() {
    [ ! -e "$bm/$name" ] || echo -1 >"$bm/$name"
    [ "$mounted" -eq 0 ] || umount "$bm"
  }
  trap 'cleanup; exit 130' INT
  trap 'cleanup; exit 143' TERM
  printf '%s' ":$name:${line#:qemu-arm:}" >"$bm/register" || { cleanup; echo "device-image: register failed" >&2; exit 1; }
  unshare --mount "$self" --stage userns host
  rc=$?
  cleanup
  exit "$rc"
fi

# ---------------------------------------------------------------- stage 2: own mount namespace
# (and own user namespace with its binfmt_misc instance, when private): the cached userland.
shift
stage=$1; shift
dir=$DI_DIR
rootfs=$dir/rootfs
stamp=$dir/rootfs.stamp

if [ "$stage" = userns ]; then
  mount --make-rprivate /
  if [ "$1" = private ]; then
    mount -t binfmt_misc none /proc/sys/fs/binfmt_misc &&
      printf '%s' "$DI_LINE" >/proc/sys/fs/binfmt_misc/register || {
      echo "device-image: registering qemu-arm in the private binfmt_misc failed" >&2; exit 1; }
  fi

  mirror=$("$top/tests/device/debian-mirror.sh")
  key="$suite $arch minbase $include"
  t=$(now)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ] && [ -d "$rootfs" ]; then
    echo "device-image: userland: cached ($key)"
    done_step userland "$t" "$rootfs"
  else
    echo "device-image: userland: debootstrap $key from $mirror"
    new=$dir/rootfs.new-$$
    rm -rf "$rootfs" "$stamp" "$new"
    log=$dir/debootstrap.log
    # container=lxc: debootstrap then makes no device nodes (not allowed in a user namespace).
    if ! container=lxc debootstrap --arch="$arch" --variant=minbase --include="$include" \
         "$suite" "$new" "$mirror" >"$log" 2>&1; then
      tail -n 30 "$log" >&2
      rm -rf "$new"
      echo "device-image: debootstrap failed (log: $log)" >&2
      exit 1
    fi
    rm -rf "$new/var/cache/apt/archives/"*.deb
    rm -rf "$rootfs"
    mv "$new" "$rootfs"
    echo "$key" >"$stamp"   # last: a half-built userland is never taken for a finished one
    done_step userland "$t" "$rootfs"
  fi
  [ -z "${DI_USERLAND_ONLY:-}" ] || exit 0
  exec unshare --net --ipc --pid --fork --mount-proc "$self" --stage device
fi

# ---------------------------------------------------------------- stage 3: the device
# Private network, IPC and PID namespace; this shell is PID 1, so every process started
# here ends with it.
[ "$stage" = device ] || { echo "device-image: unknown stage $stage" >&2; exit 2; }
ip link set lo up
run=$DI_RUN
root=$run/root
passed=0 failed=0
ok() { echo "ok   $1"; passed=$((passed + 1)); }
bad() { echo "FAIL $1"; failed=$((failed + 1)); }
# check WHAT COMMAND...: one counted check.
check() { what=$1; shift; if "$@"; then ok "$what"; else bad "$what"; fi; }
finish() {
  for p in ${lpid:-} ${apid:-}; do kill "$p" 2>/dev/null; done
  for p in ${lpid:-} ${apid:-}; do wait "$p" 2>/dev/null; done
  t=$(now)
  ! grep -q " $root " /proc/self/mountinfo || umount -R "$root"
  lifecycle_cleanup
  # Never remove through a mount that is still there (the host's /dev nodes are bound in).
  if grep -q " ${run%/}[/ ]" /proc/self/mountinfo; then
    echo "device-image: mounts left under $root; not removing it" >&2
  else
    rm -rf --one-file-system "$run"
  fi
  done_step cleanup "$t"
  echo "device-image: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}
# The lifecycle stages' own roots (below), unmounted by finish.
extra_roots=""
lifecycle_cleanup() {
  for r in $extra_roots; do
    ! grep -q " ${r%/}[/ ]" /proc/self/mountinfo || umount -R "$r" 2>/dev/null || umount -R -l "$r"
  done
}
trap 'bad "interrupted"; finish' INT TERM

t=$(now)
rm -rf --one-file-system "$run"
mkdir -p "$run"
# A copy, not an overlay: in a user namespace overlayfs refuses to rename directories
# (EXDEV), which dpkg does for every new one. The copy takes about a second.
cp -a "$rootfs" "$root" || { bad "copy of the cached userland"; finish; }
mount --bind "$root" "$root"   # a mount point of its own, so umount -R takes everything below
mount -t proc proc "$root/proc"
for d in null zero full random urandom tty; do
  [ -e "$root/dev/$d" ] || : >"$root/dev/$d"
  mount --bind "/dev/$d" "$root/dev/$d"
done
mkdir -p "$root/dev/pts" "$root/dev/shm" && mount -t tmpfs tmpfs "$root/dev/shm"
cp "$DI_DEB" "$root/tmp/tempcomp.deb"
cp "$DI_AGENT" "$root/usr/local/bin/agent_sim"
done_step copy "$t" "$run"
in_root() { chroot "$root" "$@"; }

# --- the package, with the userland's own dpkg
t=$(now)
check "ARM userland runs (uname -m under its own shell)" sh -c "[ \"\$(chroot '$root' uname -m)\" = armv7l ]"
if in_root dpkg -i /tmp/tempcomp.deb >"$run/dpkg.log" 2>&1; then ok "dpkg -i of the armhf package"; else
  bad "dpkg -i of the armhf package"; cat "$run/dpkg.log"; finish; fi
for f in /usr/lib/cgi-bin/tempcomp_get /usr/lib/cgi-bin/tempcomp_set /usr/sbin/tempcomp-web-setup \
         /usr/share/tempcomp/www/index.html /etc/lighttpd/conf-available/50-tempcomp.conf; do
  check "installed: $f" test -e "$root$f"
done
# Debian 13 is a 64-bit time system, Debian 12 not: the installed build must be the one
# for this release (the time64 one calls glibc's __*64 time functions).
time64() { readelf --dyn-syms -W "$root/usr/lib/cgi-bin/tempcomp_set" | grep -q ' __clock_gettime64@'; }
if [ "$suite" = trixie ]; then check "$suite: the programs use 64-bit time" time64
else check "$suite: the programs use 32-bit time" eval '! time64'; fi
check "dpkg: tempcomp installed" sh -c "chroot '$root' dpkg-query -W -f '\${Status}' tempcomp | grep -q 'install ok installed'"
# The Yocto recipe's lighttpd module packages, against this lighttpd's split (own .so or
# built in) and the installed configuration.
if sh "$top/tests/packaging/lighttpd_modules.sh" "$root" "$(ls "$top"/deploy/yocto/recipes-*/tempcomp/tempcomp_*.bb)" \
     "$root/etc/tempcomp/lighttpd.conf" "$root/etc/lighttpd/conf-available/50-tempcomp.conf" >"$run/modules.log" 2>&1
then ok "Yocto RDEPENDS: the device's lighttpd has each module as the recipe expects"
else sed 's/^/    /' "$run/modules.log"; bad "Yocto RDEPENDS: the device's lighttpd has each module as the recipe expects"; fi
done_step install "$t" "$root"

# --- set-up: the snippet, Debian's TLS module on the generated key, the users file
t=$(now)
check "lighty-enable-mod tempcomp" sh -c "chroot '$root' lighty-enable-mod tempcomp >'$run/enable.log' 2>&1"
setting() { sed -n "s|^$1=\"\(.*\)\"\$|\1|p" "$root/usr/sbin/tempcomp-web-setup"; }
cert=$(setting cert) key=$(setting key) users=$(setting users)
# dpkg ran in a chroot, as an image build does: no secret may be made there. The device's
# first start (the first-start unit's command) makes them.
check "image build (chroot): the post-install made no key, certificate or users file" \
  test ! -e "$root$key" -a ! -e "$root$cert" -a ! -e "$root$users"
check "first start made the TLS key and certificate" sh -c \
  "chroot '$root' /usr/libexec/tempcomp/tempcomp-first-start >'$run/first-start.log' 2>&1 && test -s '$root$key' -a -s '$root$cert'"
sums=$(cd "$root" && cat ".$cert" ".$key" | md5sum)
# The post-install made a users file with a generated password; the set-up makes only
# what is missing, so without it the set-up takes the test's own password from stdin.
password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
rm -f "$root$users"
if printf '%s\n' "$password" | chroot "$root" tempcomp-web-setup >"$run/setup.log" 2>&1; then
  ok "tempcomp-web-setup (password on stdin)"
else cat "$run/setup.log"; bad "tempcomp-web-setup (password on stdin)"; fi
check "users file: mode 0640, root:www-data" [ "$(chroot "$root" stat -c '%a %U:%G' "$users")" = "640 root:www-data" ]
check "set-up kept the existing key and certificate" [ "$(cd "$root" && cat ".$cert" ".$key" | md5sum)" = "$sums" ]
# HTTPS is the server's own configuration: Debian's TLS module, pointed at that key.
sed -i -e "s|^ssl.pemfile *=.*|ssl.pemfile = \"$cert\"\nssl.privkey = \"$key\"|" "$root/etc/lighttpd/conf-available/10-ssl.conf"
check "lighty-enable-mod ssl (on the generated key)" sh -c "chroot '$root' lighty-enable-mod ssl >>'$run/enable.log' 2>&1"
check "configuration accepted (lighttpd -tt)" sh -c "chroot '$root' lighttpd -tt -f /etc/lighttpd/lighttpd.conf >'$run/conf-test.log' 2>&1"
done_step setup "$t" "$root"

# --- agent_sim (ARM, from the userland) for one test; a fresh log each time
# agent_start ARG...: starts it with these options, waits until it listens.
agent_start() {
  : >"$run/agent.log"
  chroot "$root" /usr/local/bin/agent_sim --remove-ipc --config /tmp/agent_sim.conf --divisor 10 "$@" 2>>"$run/agent.log" &
  apid=$!
  i=0
  until grep -q '^agent_sim: listening on 127.0.0.1:4000' "$run/agent.log"; do
    if ! kill -0 "$apid" 2>/dev/null || [ "$i" -ge 400 ]; then
      cat "$run/agent.log"; apid=""; return 1
    fi
    i=$((i + 1)); sleep 0.05
  done
}
agent_stop() { [ -z "$apid" ] || { kill "$apid"; wait "$apid"; }; apid=""; }

# --- lighttpd (ARM), started as root like the service; the configuration drops to www-data
# serve CONF URL: starts it with CONF, waits until URL answers.
serve() {
  chroot "$root" /usr/sbin/lighttpd -D -f "$1" 2>>"$run/lighttpd.log" &
  lpid=$!
  i=0
  until [ "$(curl -s -k -o /dev/null -w '%{http_code}' "$2" 2>/dev/null)" != 000 ]; do
    if ! kill -0 "$lpid" 2>/dev/null || [ "$i" -ge 400 ]; then
      cat "$run/lighttpd.log"; lpid=""; return 1; fi
    i=$((i + 1)); sleep 0.05
  done
}
unserve() { [ -z "$lpid" ] || { kill "$lpid"; wait "$lpid"; }; lpid=""; }
# The emulator runs lighttpd in this very process, so its ids are lighttpd's.
www_data() { awk '/^Uid:/ { exit !($2 == 33 && $3 == 33) }' "/proc/$lpid/status"; }

# cases CASE:REPLY...: tests/web/http_test.sh's cases against the running server, each with
# a fresh agent answering REPLY; one check per case.
cases() {
  for c in "$@"; do
    name=${c%%:*}
    if agent_start --reply "${c#*:}"; then
      if "$top/tests/web/http_test.sh" --body "$name" "$root/usr/lib/cgi-bin" /usr/bin/qemu-arm >"$run/case.log" 2>&1
      then sed 's/^/    /' "$run/case.log"; ok "$layout: http case $name"
      else sed 's/^/    /' "$run/case.log"; bad "$layout: http case $name"; fi
    else bad "$layout: http case $name: agent_sim did not start"; fi
    agent_stop
  done
}
apid="" lpid=""
export TEMPCOMP_USER=admin TEMPCOMP_PASSWORD="$password" TEMPCOMP_RUN_DIR="$run" TEMPCOMP_TLS_CERT="$root$cert"

# --- Debian's layout: its lighttpd.conf, the snippet and its TLS module
layout="Debian layout"
t=$(now)
export TEMPCOMP_URL=https://127.0.0.1/tempcomp/ TEMPCOMP_HTTP_URL=http://127.0.0.1/
check "agent_sim starts (ARM, in the userland)" agent_start --reply ack
check "$layout: lighttpd starts (ARM)" serve /etc/lighttpd/lighttpd.conf "$TEMPCOMP_URL"
check "$layout: lighttpd runs as www-data" www_data
done_step start "$t"
t=$(now)
# request METHOD CREDS TARGET: the status of one request to the server's root (body in
# run/body); CREDS holds "login" (digest), "header" (the page's), "evil" (another site's
# Host name) or is "none".
request() {
  set -- "$1" "$2" "$3" -s --cacert "$TEMPCOMP_TLS_CERT" -o "$run/body" -w '%{http_code}' -X "$1"
  case "$2" in *login*) set -- "$@" --digest -u "admin:$password" ;; esac
  case "$2" in *header*) set -- "$@" -H 'X-Requested-With: tempcomp' ;; esac
  case "$2" in *evil*) set -- "$@" -H 'Host: evil.example' ;; esac
  [ "$1" != POST ] || set -- "$@" --data-binary x
  target=$3; shift 3
  curl "$@" "https://127.0.0.1$target"
}
# The snippet's guards under Debian's main configuration (its own module order); none of
# these requests may reach the agent.
set_url='/cgi-bin/tempcomp_set?name=EMDTempComp&%3Fparams=25'
while read -r want method creds target; do
  got=$(request "$method" "$creds" "$target")
  if [ "$got" = "$want" ]; then ok "$layout: $method $target ($creds): $want"
  else bad "$layout: $method $target ($creds): $want expected, got $got"; fi
done <<EOF
401 GET none /tempcomp/
401 GET none /cgi-bin/tempcomp_get
401 GET header $set_url
403 GET login $set_url
403 POST login+header $set_url
403 GET login+header /cgi-bin/tempcomp_get_test
403 GET login+header+evil $set_url
EOF
check "$layout: refused requests sent no save request" [ "$(grep -c 'source="Web Browser"' "$run/agent.log")" = 0 ]
page_ok() { [ "$(request GET login /tempcomp/)" = 200 ] && cmp -s "$run/body" "$root/usr/share/tempcomp/www/index.html"; }
check "$layout: the page, signed in, is the installed index.html" page_ok
# What the page sends (its second "?" as %3F), through the CGI as www-data to the agent.
set_ok() {
  [ "$(request GET login+header "$set_url")" = 200 ] && grep -q '^(ACK' "$run/body" &&
    grep -q 'result=ACK temp_comp=25 ' "$run/agent.log"
}
check "$layout: set 25 as the page sends it: accepted and saved by the agent" set_ok
agent_stop
# Debian's lighttpd normalises the query (a raw second "?" gets 404, %54 arrives as T) and
# sets its own types and ports: of the HTTP cases, those that hold there.
cases empty_query:ack traversal:ack
done_step "Debian layout tests" "$t"

# --- the browser test: the page in Chromium against the device
t=$(now)
shots=$dir/screenshots
mkdir -p "$shots"
export TEMPCOMP_AGENT_CONF="$root/tmp/agent_sim.conf"   # what the agent saved, for the browser test
for c in accepted:ack refused:nak; do
  name=${c%%:*}
  if agent_start --reply "${c#*:}" --delay-ms 300; then
    if node "$top/web-tests/page.test.js" "$name" "$shots" >"$run/browser.log" 2>&1
    then sed 's/^/    /' "$run/browser.log"; ok "$layout: browser $name"
    else sed 's/^/    /' "$run/browser.log"; bad "$layout: browser $name"; fi
  else bad "$layout: browser $name: agent_sim did not start"; fi
  agent_stop
done
# The integrator's settings under the snippet: the page settings in /etc, which the page
# links to, made as on an installed device (deploy/page-settings.cmake run alone), seen in
# the page. (Written in the root, never through the link, which is absolute.)
www=$root/etc/tempcomp
cp -p "$www/settings.json" "$run/settings.json.orig" 2>/dev/null
printf 'temp_comp=25\ntemp_comp_scaled=250\ntemp_comp_divisor=10\n' >"$root/tmp/agent_sim.conf"
# The texts as tests/web/browser_test.sh gives them: ";", a quote and a backslash in each.
if cmake -DTEMPCOMP_PAGE_DEVICE_NAME='Monitor "7" <b>; \x' -DTEMPCOMP_PAGE_LABEL='Air offset; "NTC" \ probe' \
     -DTEMPCOMP_PAGE_UNIT='°C;"\' -DTEMPCOMP_PAGE_MIN=-500 -DTEMPCOMP_PAGE_MAX=500 -DTEMPCOMP_PAGE_READING=divided \
     -DOUT="$www/settings.json" -P "$top/deploy/page-settings.cmake" >"$run/settings.log" 2>&1 &&
   agent_start --reply ack --delay-ms 300; then
  if node "$top/web-tests/page.test.js" settings "$shots" >"$run/browser.log" 2>&1
  then sed 's/^/    /' "$run/browser.log"; ok "$layout: browser settings (label, unit, range, device name)"
  else sed 's/^/    /' "$run/browser.log"; bad "$layout: browser settings (label, unit, range, device name)"; fi
else cat "$run/settings.log"; bad "$layout: browser settings: settings.json or agent_sim failed"; fi
agent_stop
if [ -f "$run/settings.json.orig" ]; then cp -p "$run/settings.json.orig" "$www/settings.json"; else rm -f "$www/settings.json"; fi
unserve
done_step browser-test "$t" "$shots"

# --- the package's standalone configuration: the HTTP cases (not firewall, which loads an
# nftables rule on the host side, nor host, which needs device names set at build time)
layout="standalone"
t=$(now)
export TEMPCOMP_URL=https://127.0.0.1:8443/ TEMPCOMP_HTTP_URL=http://127.0.0.1:8080/
if serve /etc/tempcomp/lighttpd.conf "$TEMPCOMP_URL"; then
  ok "$layout: lighttpd starts (ARM, /etc/tempcomp/lighttpd.conf)"
  check "$layout: lighttpd runs as www-data" www_data
  cases readback:ack set_ack:ack nak:nak no_answer:silent empty_query:ack raw_query:ack auth:ack \
    header:ack traversal:ack tls:ack
else
  bad "$layout: lighttpd starts (ARM, /etc/tempcomp/lighttpd.conf)"
fi
# The device's names, where the package was built with some: the page under the first
# one, on an address other than loopback's (a server bound to 127.0.0.1 cannot answer
# there), with a certificate for that name; another name is still refused.
hosts=$(setting hosts)
bind=$(sed -n 's/^var\.tempcomp_bind *= *"\(.*\)"$/\1/p' "$root/etc/tempcomp/lighttpd.conf")
if [ -n "$hosts" ] && [ -n "$lpid" ]; then
  host=${hosts%% *} addr=192.0.2.1
  ip addr add "$addr/32" dev lo
  echo "    built with bind $bind and names: $hosts"
  # named CURL_ARG...: the status of a signed-in GET of the page, sent to $addr as $host.
  named() {
    curl -s -o "$run/body" -w '%{http_code}' --cacert "$TEMPCOMP_TLS_CERT" --digest -u "admin:$password" \
      --resolve "$host:8443:$addr" "$@" "https://$host:8443/"
  }
  named_page() { [ "$(named)" = 200 ] && cmp -s "$run/body" "$root/usr/share/tempcomp/www/index.html"; }
  check "$layout: served as $host on $addr (certificate for $host, the installed page)" named_page
  check "$layout: another Host on $addr is refused (403)" [ "$(named -H 'Host: other.invalid')" = 403 ]
fi
[ -z "${TEMPCOMP_DEVICE_DEBUG:-}" ] || sh -c "$TEMPCOMP_DEVICE_DEBUG"
unserve
done_step "standalone tests" "$t"

# --- file logs (a package built with TEMPCOMP_LOG_SYSLOG=OFF): the standalone server with
# its logs in files, through the userland's own /bin/sh (dash), awk, wc and mv; then with
# BusyBox as /bin/sh and its applets first on the PATH. Each line is in its file within a
# second, while the server runs.
t=$(now)
# within FILE TEXT: a line of FILE holds TEXT within a second.
within() { i=0; until grep -qF -- "$2" "$1" 2>/dev/null; do [ "$i" -lt 50 ] || return 1; i=$((i + 1)); sleep 0.02; done; }
# file_logs WHAT PATH: one round, lighttpd started with PATH.
file_logs() {
  fl=$root/tmp/file-logs failed_before=$failed
  # The log folder is the server user's, as tempcomp-web-setup makes it: lighttpd starts
  # its loggers after it has switched to that user.
  rm -rf "$fl" && mkdir -p "$fl/log" && chroot "$root" chown www-data:www-data /tmp/file-logs/log
  sed -e 's|^var\.tempcomp_log_syslog *=.*|var.tempcomp_log_syslog = "disable"|' \
      -e 's|^var\.tempcomp_log_dir *=.*|var.tempcomp_log_dir = "/tmp/file-logs/log"|' \
      "$root/etc/tempcomp/lighttpd.conf" >"$fl/lighttpd.conf"
  chroot "$root" /usr/bin/env PATH="$2" /usr/sbin/lighttpd -D -f /tmp/file-logs/lighttpd.conf 2>>"$run/lighttpd.log" &
  lpid=$!
  i=0
  until [ "$(curl -s -k -o /dev/null -w '%{http_code}' "$TEMPCOMP_URL" 2>/dev/null)" != 000 ]; do
    if ! kill -0 "$lpid" 2>/dev/null || [ "$i" -ge 400 ]; then cat "$run/lighttpd.log"; lpid=""; bad "$1: lighttpd starts"; return; fi
    i=$((i + 1)); sleep 0.05
  done
  check "$1: lighttpd's start is in error.log while it runs" within "$fl/log/error.log" 'server started'
  curl -s -o /dev/null --cacert "$TEMPCOMP_TLS_CERT" --digest -u "admin:not-$password" "$TEMPCOMP_URL"
  check "$1: a refused login is in error.log within a second" within "$fl/log/error.log" 'auth failed for admin'
  if [ "$failed" -gt "$failed_before" ]; then
    ls -la "$fl/log" | sed 's/^/    /'; tail -n 5 "$run/lighttpd.log" | sed 's/^/    /'
    ps -eo pid,args | grep -v grep | grep -F 'LC_ALL=C' | cut -c 1-150 | sed 's/^/    /'
  fi
  unserve
}
file_logs "file logs, the userland's sh and awk ($(readlink -f "$root/bin/sh" | sed 's|.*/||'), $(readlink -f "$root/usr/bin/awk" | sed 's|.*/||'))" \
  /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# BusyBox as a small device has it: /bin/sh and every applet (this run's copy of the root).
mkdir -p "$root/tmp/busybox-bin"
for a in $(chroot "$root" /bin/busybox --list); do ln -sf /bin/busybox "$root/tmp/busybox-bin/$a"; done
sh_was=$(readlink "$root/bin/sh")
ln -sf busybox "$root/bin/sh"
bb_path=/tmp/busybox-bin:/usr/sbin:/usr/bin:/sbin:/bin
file_logs "file logs, BusyBox sh and applets first on the PATH" "$bb_path"
# The init script and its first-start step with the same tools (the key, certificate and
# login exist: the step checks them and leaves them).
bb_init() { chroot "$root" /usr/bin/env PATH="$bb_path" /etc/init.d/tempcomp-web "$1" >>"$run/bb-init.log" 2>&1; }
answers() {
  i=0
  until [ "$(curl -s -k -o /dev/null -w '%{http_code}' "$TEMPCOMP_URL" 2>/dev/null)" = 401 ]; do
    [ "$i" -lt 200 ] || return 1; i=$((i + 1)); sleep 0.05
  done
}
check "BusyBox sh and applets: the init script starts the server (its first-start step too)" bb_init start
check "BusyBox sh and applets: the page answers" answers
check "BusyBox sh and applets: init script status says running" bb_init status
check "BusyBox sh and applets: init script stop" bb_init stop
[ "$failed" -eq 0 ] || sed 's/^/    /' "$run/bb-init.log"
ln -sf "$sh_was" "$root/bin/sh"
done_step "file-log tests" "$t"

# --- remove, then purge, with the userland's dpkg. Debian's TLS module goes first: it
# points at the package's key, which purge removes.
t=$(now)
chroot "$root" lighty-disable-mod ssl >>"$run/enable.log" 2>&1
# gone WHEN PATH...: one check per path that must no longer exist.
gone() { when=$1; shift; for f in "$@"; do check "$when: $f gone" sh -c "[ ! -e '$root$f' ] && [ ! -L '$root$f' ]"; done; }
if chroot "$root" dpkg -r tempcomp >"$run/dpkg.log" 2>&1; then ok "dpkg -r tempcomp"
else cat "$run/dpkg.log"; bad "dpkg -r tempcomp"; fi
gone "removed" /usr/lib/cgi-bin/tempcomp_get /usr/lib/cgi-bin/tempcomp_set /usr/sbin/tempcomp-web-setup \
  /usr/share/tempcomp
check "removed: the snippet (a conffile) and the users file stay" \
  test -e "$root/etc/lighttpd/conf-available/50-tempcomp.conf" -a -e "$root$users"
if chroot "$root" dpkg -P tempcomp >"$run/dpkg.log" 2>&1; then ok "dpkg -P tempcomp"
else cat "$run/dpkg.log"; bad "dpkg -P tempcomp"; fi
gone "purged" /etc/lighttpd/conf-available/50-tempcomp.conf /etc/lighttpd/conf-enabled/50-tempcomp.conf \
  /etc/tempcomp "$users" "$key" "$cert"
check "purged: Debian's lighttpd configuration still loads" sh -c \
  "chroot '$root' lighttpd -tt -f /etc/lighttpd/lighttpd.conf >'$run/conf-test.log' 2>&1"
done_step purge "$t"
# The image, service and lifecycle stages: on the Debian 12 userland (the Debian 13 run
# covers install, snippet, set-up, serving, the browser and purge).
[ "$suite" != bookworm ] || . "$top/tests/device/lifecycle-stages.sh"
finish
