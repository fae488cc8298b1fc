#!/bin/sh
# The whole stack in an emulated Debian 12 armhf userland, the device's own: the project's
# armhf package installed with that userland's dpkg, the snippet enabled, the set-up command
# run, the ARM lighttpd (as www-data) serving the ARM programs with the ARM agent_sim, and
# the HTTP and browser tests run against it from the host, all in a private network, IPC
# and PID namespace.
#
# usage: scripts/device-image.sh [--deb FILE] [--agent FILE] [--dir DIR]
#   --deb    the armhf package (default: built with scripts/package.sh arm)
#   --agent  the ARM agent_sim (default: build-arm/bin/agent_sim)
#   --dir    work folder (default: build/device-image); the userland is cached there as
#            rootfs/ (reused while its stamp matches the package list) and each run works
#            on a copy of it in run/, removed at the end.
# Needs root (debootstrap, a full identity map in a user namespace), qemu-user-static and
# debootstrap (scripts/install-deps.sh image). Prints "ok"/"FAIL" per check and, last,
# "device-image: N passed, N failed". TEMPCOMP_DEVICE_DEBUG=COMMAND runs COMMAND against the
# running device after the tests (its environment as the tests get it).
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
self=$top/scripts/device-image.sh
helpers=$top/scripts/device-image

suite=bookworm
arch=armhf
# What the set-up command and the tests need inside, beside the minbase system.
include=lighttpd,lighttpd-mod-openssl,openssl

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
  deb="" agent=$top/build-arm/bin/agent_sim dir=$top/build/device-image
  while [ $# -gt 0 ]; do
    case "$1" in
      --deb) deb=$2; shift 2 ;;
      --agent) agent=$2; shift 2 ;;
      --dir) dir=$2; shift 2 ;;
      *) echo "device-image: unknown argument $1" >&2; exit 2 ;;
    esac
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
  case "$line" in
    :qemu-arm:M:*:*F*) ;;
    *) echo "device-image: $conf is not qemu-user-static's (flag F): scripts/install-deps.sh image" >&2; exit 1 ;;
  esac
  [ -f "$agent" ] || { echo "device-image: $agent missing (build build-arm first)" >&2; exit 1; }
  if [ -z "$deb" ]; then
    t=$(now)
    deb=$("$top/scripts/package.sh" arm) || { echo "device-image: package build failed" >&2; exit 1; }
    done_step package "$t"
  fi
  [ -f "$deb" ] || { echo "device-image: $deb missing" >&2; exit 1; }
  deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
  agent=$(cd "$(dirname "$agent")" && pwd)/$(basename "$agent")
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  export DI_DEB="$deb" DI_AGENT="$agent" DI_DIR="$dir" DI_LINE="$line"

  # A private binfmt_misc instance needs a user namespace of its own (kernel 6.7 and later).
  if unshare --user --map-root-user --mount sh -c 'mount -t binfmt_misc none /proc/sys/fs/binfmt_misc' 2>/dev/null; then
    echo "device-image: binfmt_misc: a private instance in a user namespace (nothing registered on the host)"
    sync=$(mktemp -d)
    mkfifo "$sync/go"
    # The child waits on the fifo until its identity map (host ids 0-65535 as they are,
    # so the cached userland's owners are real) is written from here.
    unshare --user --mount sh -c 'read -r _ <"$1" && shift && exec "$@"' map "$sync/go" "$self" --stage userns private &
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
  echo "device-image: binfmt_misc: the host's (this kernel has no private instance); handler registered for this run and removed at the end"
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

  mirror=${TEMPCOMP_DEBIAN_MIRROR:-}
  if [ -z "$mirror" ]; then
    # The host's Debian mirror (deb822 sources first, then the one-line form).
    mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
      awk '/^URIs:/ { u = $2 } /^Suites:/ && / bookworm( |$)/ && u != "" && u !~ /security/ { print u; exit }')
    [ -n "$mirror" ] || mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }')
    [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
  fi
  key="$suite $arch minbase $include"
  t=$(now)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ] && [ -d "$rootfs" ]; then
    echo "device-image: userland: cached ($key)"
    done_step userland "$t" "$rootfs"
  else
    echo "device-image: userland: debootstrap $key from $mirror"
    rm -rf "$rootfs" "$stamp" "$dir/rootfs.new"
    log=$dir/debootstrap.log
    # container=lxc: debootstrap then makes no device nodes (not allowed in a user namespace).
    if ! container=lxc debootstrap --arch="$arch" --variant=minbase --include="$include" \
         "$suite" "$dir/rootfs.new" "$mirror" >"$log" 2>&1; then
      tail -n 30 "$log" >&2
      echo "device-image: debootstrap failed (log: $log)" >&2
      exit 1
    fi
    rm -rf "$dir/rootfs.new/var/cache/apt/archives/"*.deb
    mv "$dir/rootfs.new" "$rootfs"
    echo "$key" >"$stamp"   # last: a half-built userland is never taken for a finished one
    done_step userland "$t" "$rootfs"
  fi
  exec unshare --net --ipc --pid --fork --mount-proc "$self" --stage device
fi

# ---------------------------------------------------------------- stage 3: the device
# Private network, IPC and PID namespace; this shell is PID 1, so every process started
# here ends with it.
[ "$stage" = device ] || { echo "device-image: unknown stage $stage" >&2; exit 2; }
ip link set lo up
run=$dir/run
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
  umount -R "$root" || grep " ${root%/}[/ ]" /proc/self/mountinfo
  # Never remove through a mount that is still there (the host's /dev nodes are bound in).
  if grep -q " ${root%/}[/ ]" /proc/self/mountinfo; then
    echo "device-image: mounts left under $root; not removing it" >&2
  else
    rm -rf --one-file-system "$run"
  fi
  done_step cleanup "$t"
  echo "device-image: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}
trap 'bad "interrupted"; finish' INT TERM

t=$(now)
rm -rf "$run"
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
check "dpkg: tempcomp installed" sh -c "chroot '$root' dpkg-query -W -f '\${Status}' tempcomp | grep -q 'install ok installed'"
done_step install "$t"

# --- set-up: snippet, TLS key and certificate, users file
t=$(now)
check "lighty-enable-mod tempcomp" sh -c "chroot '$root' lighty-enable-mod tempcomp >'$run/enable.log' 2>&1"
password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
# The package's post-install already made a users file with a random password; the set-up
# makes only what is missing, so the test's own password goes into a fresh one.
users=$(sed -n 's/^ *auth\.backend\.htdigest\.userfile *= *"\(.*\)".*/\1/p' "$root/etc/lighttpd/conf-available/50-tempcomp.conf" | head -n 1)
[ -n "$users" ] || users=/etc/tempcomp/users
rm -f "$root$users"
check "tempcomp-web-setup with a password on stdin" sh -c "printf '%s\n' '$password' | chroot '$root' tempcomp-web-setup >'$run/setup.log' 2>&1"
check "users file made" test -s "$root$users"
check "configuration accepted (lighttpd -tt)" sh -c "chroot '$root' lighttpd -tt -f /etc/lighttpd/lighttpd.conf >'$run/conf-test.log' 2>&1"
done_step setup "$t"

# --- agent_sim and lighttpd, both ARM, from the userland
t=$(now)
: >"$run/agent.log"
chroot "$root" /usr/local/bin/agent_sim --remove-ipc --config /tmp/agent_sim.conf --divisor 10 --reply ack 2>>"$run/agent.log" &
apid=$!
i=0
until grep -q '^agent_sim: listening on 127.0.0.1:4000' "$run/agent.log"; do
  if ! kill -0 "$apid" 2>/dev/null || [ "$i" -ge 400 ]; then bad "agent_sim started"; cat "$run/agent.log"; finish; fi
  i=$((i + 1)); sleep 0.05
done
ok "agent_sim started (ARM, in the userland)"
# Started as root like the service would be; Debian's configuration drops to www-data.
chroot "$root" /usr/sbin/lighttpd -D -f /etc/lighttpd/lighttpd.conf 2>>"$run/lighttpd.log" &
lpid=$!
i=0
until [ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1/ 2>/dev/null)" != 000 ]; do
  if ! kill -0 "$lpid" 2>/dev/null || [ "$i" -ge 400 ]; then bad "lighttpd started"; cat "$run/lighttpd.log"; finish; fi
  i=$((i + 1)); sleep 0.05
done
ok "lighttpd started (ARM, Debian's configuration)"
# The process's user: lighttpd itself, run by the emulator under the same PID.
check "lighttpd runs as www-data" sh -c "awk '/^Uid:/ { exit !(\$2 == 33 && \$3 == 33) }' /proc/$lpid/status"
done_step start "$t"

# --- checks and tests from the host side of the same namespace
t=$(now)
base=http://127.0.0.1
export TEMPCOMP_URL="$base/tempcomp/" TEMPCOMP_USER=admin TEMPCOMP_PASSWORD="$password" TEMPCOMP_RUN_DIR="$run"
code() { curl -s -o "$run/body" -w '%{http_code}' "$@"; }
check "page without a login: 401" [ "$(code "$base/tempcomp/")" = 401 ]
check "page with the login: 200" [ "$(code --digest -u "admin:$password" "$base/tempcomp/")" = 200 ]
check "page is the installed index.html" cmp -s "$run/body" "$root/usr/share/tempcomp/www/index.html"
check "read-back: 200" [ "$(code --digest -u "admin:$password" "$base/cgi-bin/tempcomp_get")" = 200 ]
check "read-back: first line is the agent's divisor" [ "$(head -n 1 "$run/body")" = 10 ]
check "set 25: 200" [ "$(code --digest -u "admin:$password" -H 'X-Requested-With: tempcomp' "$base/cgi-bin/tempcomp_set?name=EMDTempComp&?params=25")" = 200 ]
cat $run/body; check "set 25: accepted" grep -q '^(ACK' "$run/body"
check "agent: saved 25" grep -q 'result=ACK temp_comp=25 ' "$run/agent.log"
done_step tests "$t"
[ -z "${TEMPCOMP_DEVICE_DEBUG:-}" ] || sh -c "$TEMPCOMP_DEVICE_DEBUG"
finish
