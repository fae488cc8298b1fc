#!/bin/sh
# The package under a real init on the emulated ARM machine (qemu-system-arm, machine virt,
# Debian's armhf kernel): Debian 12 with the 32-bit time package and Debian 13 with the
# 64-bit time one, installed as an image builder does (dpkg -i in a chroot, no secret made
# then), tempcomp-web.service enabled as deploy/README.md says, then booted with systemd as
# PID 1. Checked from inside the machine and from the host over a port forwarded to
# 127.0.0.1: the first start, the page and both programs with the device's own login, the
# sandbox as the kernel applies it (/proc of the server and of a running program), no
# failed unit and no error line of the package's units, a second boot (with a flood of
# refusals from the host: what journald keeps of the unit, counted from its journal, and
# then dpkg -r), a boot without the package and a purge in it, a read-only root with the
# state on /data, and a clock at 1970 (under systemd, and on Debian 12 under a plain init
# with the init script) set right after the start.
#
# usage: tests/device/systemd-machine.sh [--suite bookworm|trixie]... [--dir DIR]
#   --suite  which release (default both, at once)
#   --dir    work folder (default build/systemd-machine): packages, userlands, kernels and
#            disk images are cached there; each run's job folders (job-*) are removed
# Needs root (debootstrap, chroot) and what `scripts/install-deps.sh image machine package`
# installs. Prints "ok"/"FAIL" per check, the boot times and, last,
# "systemd-machine: N passed, N failed". A check that cannot run counts as failed.
# Environment: TEMPCOMP_MACHINE_TIMEOUT caps each boot in seconds (default 400).

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
self=$top/tests/device/systemd-machine.sh
suites="" dir=$top/build/systemd-machine
while [ $# -gt 0 ]; do
  case "$1" in
    --suite) suites="$suites $2"; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "systemd-machine: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$suites" ] || suites="bookworm trixie"
for s in $suites; do
  case "$s" in bookworm|trixie) ;; *) echo "systemd-machine: --suite bookworm or trixie" >&2; exit 2 ;; esac
done

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
start=$(now)
die() { echo "systemd-machine: $*" >&2; echo "systemd-machine: 0 passed, 1 failed"; exit 1; }
[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot)"
for tool in qemu-system-arm mke2fs cpio unshare curl openssl timeout python3; do
  command -v "$tool" >/dev/null || die "$tool missing: scripts/install-deps.sh image machine"
done
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# ---------------------------------------------------------------- both releases at once
one=${TEMPCOMP_SM_ONE:-}
if [ -z "$one" ]; then
  for old in "$dir"/job-*; do
    [ -d "$old" ] || continue
    pid=${old##*-}
    kill -0 "$pid" 2>/dev/null || rm -rf "$old"
  done
  pids=""
  for s in $suites; do
    TEMPCOMP_SM_ONE=$s "$self" --dir "$dir" >"$dir/$s.log" 2>&1 &
    pids="$pids $!"
  done
  trap 'for p in $pids; do kill "$p" 2>/dev/null; done; wait; exit 143' INT TERM
  wait
  passed=0 failed=0
  for s in $suites; do
    cat "$dir/$s.log"
    last=$(tail -n 1 "$dir/$s.log")
    case "$last" in
      "systemd-machine $s: "*" passed, "*" failed")
        set -- $last; passed=$((passed + $3)); failed=$((failed + $5)) ;;
      *) echo "FAIL $s: the run ended without its count"; failed=$((failed + 1)) ;;
    esac
  done
  echo "systemd-machine: whole run $(since "$start") s"
  echo "systemd-machine: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
fi

# ---------------------------------------------------------------- one release
suite=$one
passed=0 failed=0
ok() { echo "ok   $suite: $1"; passed=$((passed + 1)); }
bad() { echo "FAIL $suite: $1"; failed=$((failed + 1)); }
check() { what=$1; shift; if "$@"; then ok "$what"; else bad "$what"; fi; }
job=$dir/job-$suite-$$
finish() {
  for p in ${qpid:-}; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$job"
  echo "systemd-machine $suite: run took $(since "$start") s"
  echo "systemd-machine $suite: $passed passed, $failed failed"
  exit 0
}
fail_all() { bad "$*"; finish; }
trap 'bad interrupted; finish' INT TERM
case "$suite" in
  bookworm) pkg=--arm build=$dir/build-pkg-arm ;;
  trixie) pkg=--arm-t64 build=$dir/build-pkg-arm-t64 ;;
esac

# --- the package: built for the LAN (every address), so the forwarded port reaches it
t=$(now)
deb=$(TEMPCOMP_HTTP_BIND=0.0.0.0 "$top/scripts/package.sh" "$pkg" --out-dir "$dir" 2>"$dir/package-$suite.log") ||
  { tail -n 20 "$dir/package-$suite.log"; fail_all "package build (log: $dir/package-$suite.log)"; }
agent=$build/bin/agent_sim
[ -f "$deb" ] && [ -f "$agent" ] || fail_all "package or agent_sim missing in $build"
echo "systemd-machine $suite: package $(basename "$deb"): $(since "$t") s"

# --- the userland (systemd as init), the kernel
t=$(now)
userland=$dir/userland-$suite
"$top/tests/device/device-image.sh" --userland-only --suite "$suite" --dir "$userland" \
  --with systemd,systemd-sysv,udev,dbus,kmod,curl >"$dir/userland-$suite.log" 2>&1 ||
  { tail -n 20 "$dir/userland-$suite.log"; fail_all "userland (log: $dir/userland-$suite.log)"; }
"$top/tests/device/arm-machine.sh" --kernel-only --kernel "$suite" --dir "$dir" >"$dir/kernel-$suite.log" 2>&1 ||
  { tail -n 20 "$dir/kernel-$suite.log"; fail_all "kernel (log: $dir/kernel-$suite.log)"; }
kdir=$dir/kernel-$suite
version=$(cat "$kdir/version")
echo "systemd-machine $suite: userland and kernel $version: $(since "$t") s"

# --- the initrd: mounts the disk labelled tcroot, ro or rw as the kernel line says, and
# starts its init (tc.init=, default /sbin/init)
initrd=$kdir/initrd-systemd.gz
if [ ! -f "$initrd" ] || [ "$initrd" -ot "$self" ]; then
  ir=$kdir/initrd-sm-$$
  rm -rf "$ir" && mkdir -p "$ir/bin" "$ir/modules"
  busybox=$kdir/bb/bin/busybox
  [ -f "$busybox" ] || busybox=$kdir/bb/usr/bin/busybox
  cp "$busybox" "$ir/bin/busybox"
  mods=$kdir/k/lib/modules/$version
  order=""
  add() {
    local path d dn
    path=$(awk -F: -v m="$1" '{ n = $1; sub(/.*\//, "", n); sub(/\.ko.*/, "", n); gsub(/-/, "_", n) }
                              n == m { print $1; exit }' "$mods/modules.dep")
    [ -n "$path" ] || return 0
    case " $order " in *" $path "*) return 0 ;; esac
    for d in $(awk -F: -v p="$path" '$1 == p { print $2; exit }' "$mods/modules.dep"); do
      dn=${d##*/}; dn=${dn%%.ko*}; add "$(echo "$dn" | tr - _)"
    done
    order="$order $path"
  }
  for m in virtio_mmio virtio_blk crc32c_generic ext4; do add "$m"; done
  for path in $order; do
    name=${path##*/}
    case "$name" in
      *.ko.xz) xz -dc "$mods/$path" >"$ir/modules/${name%.xz}" ;;
      *.ko.zst) zstd -qdc "$mods/$path" >"$ir/modules/${name%.zst}" ;;
      *) cp "$mods/$path" "$ir/modules/$name" ;;
    esac || fail_all "initrd: module $path"
    echo "${name%%.ko*}.ko" >>"$ir/modules/order"
  done
  cat >"$ir/init" <<'EOF'
#!/bin/busybox sh
bb=/bin/busybox
fail() { echo "systemd-machine-init: $*"; $bb poweroff -f; }
$bb mkdir -p /proc /sys /dev /root
$bb mount -t proc proc /proc
$bb mount -t devtmpfs devtmpfs /dev
for m in $($bb cat /modules/order); do $bb insmod "/modules/$m" || fail "insmod $m"; done
mode=rw init=/sbin/init
for a in $($bb cat /proc/cmdline); do
  case "$a" in ro|rw) mode=$a ;; tc.init=*) init=${a#tc.init=} ;; esac
done
i=0
until dev=$($bb findfs LABEL=tcroot 2>/dev/null); do
  i=$((i + 1)); [ "$i" -lt 500 ] || fail "no disk labelled tcroot"; $bb usleep 10000
done
$bb mount -t ext4 -o "$mode" "$dev" /root || fail "mount $dev"
$bb mount --move /dev /root/dev
$bb umount /proc
exec $bb switch_root /root "$init"
EOF
  chmod 755 "$ir/init"
  (cd "$ir" && find . | cpio -o -H newc --quiet | gzip -1) >"$initrd.new-$$" && mv "$initrd.new-$$" "$initrd" ||
    fail_all "initrd could not be made"
  rm -rf "$ir"
fi

# --- arm_chroot ROOT SCRIPT: SCRIPT (sh -c) in ROOT, its ARM programs run by qemu-user
# through a private binfmt_misc instance (own user, mount and PID namespaces, the host's
# ids mapped as they are): nothing is registered on the host.
binfmt=$(cat /usr/lib/binfmt.d/qemu-arm.conf 2>/dev/null)
case "$binfmt" in :qemu-arm:M:*F*) ;; *) fail_all "/usr/lib/binfmt.d/qemu-arm.conf is not qemu-user-static's: scripts/install-deps.sh image" ;; esac
arm_chroot() {
  sync=$(mktemp -d) && mkfifo "$sync/go" || return 1
  env --default-signal=INT,QUIT unshare --user --mount --pid --fork sh -c '
    read -r _ <"$1" || exit 1
    mount --make-rprivate / &&
    mount -t binfmt_misc none /proc/sys/fs/binfmt_misc &&
    printf "%s" "$2" >/proc/sys/fs/binfmt_misc/register &&
    mount -t proc proc "$3/proc" || exit 1
    for d in null zero full random urandom tty; do
      [ -e "$3/dev/$d" ] || : >"$3/dev/$d"; mount --bind "/dev/$d" "$3/dev/$d" || exit 1
    done
    # not exec: PID 1 stays outside the chroot, so that ischroot sees one
    chroot "$3" /bin/sh -c "$4"' arm "$sync/go" "$binfmt" "$1" "$2" &
  child=$!
  i=0
  while [ "$(readlink "/proc/$child/ns/user" 2>/dev/null)" = "$(readlink /proc/self/ns/user)" ]; do
    i=$((i + 1)); [ "$i" -lt 500 ] || { kill "$child"; rm -rf "$sync"; return 1; }
    sleep 0.01
  done
  echo '0 0 65536' >"/proc/$child/uid_map" && echo '0 0 65536' >"/proc/$child/gid_map" ||
    { kill "$child"; rm -rf "$sync"; return 1; }
  echo go >"$sync/go"
  wait "$child"; rc=$?
  rm -rf "$sync"
  for d in null zero full random urandom tty; do [ -s "$1/dev/$d" ] || rm -f "$1/dev/$d"; done
  return "$rc"
}

# --- the disk images: "rw" (the package's defaults) and "ro" (state on /data), made
# again when the package, the userland, the kernel or this script change
key=$( (cksum <"$deb"; cat "$userland/rootfs.stamp"; echo "$version"; cksum <"$self") | cksum | cut -d' ' -f1)
images=$dir/images-$suite-$key
if [ ! -f "$images/done" ]; then
  t=$(now)
  rm -rf "$dir/images-$suite-"*
  new=$images.new-$$
  root=$new/root
  mkdir -p "$new" && cp -a "$userland/rootfs" "$root" || fail_all "copy of the userland"
  # Debian's kernel, unpacked into the root (its modules; the kernel itself boots from the host)
  mkdir -p "$root/usr/lib/modules" && cp -a "$kdir/k/lib/modules/$version" "$root/usr/lib/modules/" ||
    fail_all "modules into the root"
  cp "$deb" "$root/tmp/tempcomp.deb"
  # As an image builder does, then as deploy/README.md says: the standalone server on,
  # Debian's own lighttpd (port 80, every address) off.
  if arm_chroot "$root" 'dpkg -i /tmp/tempcomp.deb && systemctl enable tempcomp-web.service &&
       systemctl disable lighttpd.service && tempcomp-web-setup --print-paths' >"$new/install.log" 2>&1
  then ok "image: dpkg -i in a chroot, tempcomp-web.service enabled"
  else sed 's/^/    /' "$new/install.log"; fail_all "image: dpkg -i in a chroot, tempcomp-web.service enabled"; fi
  rm -f "$root/tmp/tempcomp.deb"
  paths=$(grep -E '^(cert|key|users|log_dir)=' "$new/install.log")
  printf '%s\n' "$paths" >"$new/paths"
  for p in $paths; do
    case "$p" in log_dir=*) continue ;; esac
    [ ! -e "$root${p#*=}" ] || echo "${p%%=*} ${p#*=}" >>"$new/secrets"
  done
  # The test's own parts: a static address for the forwarded port, the ARM agent_sim, the
  # check unit (runs the job share's guest.sh), an empty machine-id.
  mkdir -p "$root/etc/systemd/network" "$root/etc/systemd/system/multi-user.target.wants"
  printf '[Match]\nName=e*\n\n[Network]\nAddress=10.0.2.15/24\nLinkLocalAddressing=no\n' \
    >"$root/etc/systemd/network/10-qemu.network"
  ln -sf /usr/lib/systemd/system/systemd-networkd.service \
    "$root/etc/systemd/system/multi-user.target.wants/systemd-networkd.service"
  cp "$agent" "$root/usr/local/bin/agent_sim"
  cat >"$root/etc/systemd/system/tc-check.service" <<'EOF'
[Unit]
Description=systemd-machine checks (the job share's guest.sh)
[Service]
Type=simple
ExecStart=/bin/sh -c 'modprobe -a 9pnet_virtio 9p; mkdir -p /run/job && mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 job /run/job && exec /bin/sh /run/job/guest.sh'
StandardOutput=journal+console
StandardError=journal+console
[Install]
WantedBy=multi-user.target
EOF
  ln -sf ../tc-check.service "$root/etc/systemd/system/multi-user.target.wants/tc-check.service"
  # The plain init: what an init mounts, the share, then the checks as PID 1.
  cat >"$root/usr/local/sbin/tc-plain-init" <<'EOF'
#!/bin/sh
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
mount -t proc proc /proc; mount -t sysfs sysfs /sys; mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /dev/pts /dev/shm /run/job && mount -t devpts devpts /dev/pts && mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
modprobe 9pnet_virtio; modprobe 9p
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 job /run/job || { echo "tc-plain-init: no job share"; echo o >/proc/sysrq-trigger; }
exec /bin/sh /run/job/guest.sh
EOF
  chmod 755 "$root/usr/local/sbin/tc-plain-init"
  : >"$root/etc/machine-id"
  rm -f "$root/var/lib/dbus/machine-id"
  echo tcdevice >"$root/etc/hostname"
  mke2fs -q -t ext4 -L tcroot -d "$root" "$new/rw.img" 1G || fail_all "mke2fs (rw image)"
  # Read-only root: the three files on /data as deploy/README.md says, /var and /tmp on
  # tmpfs (the package's tmpfiles.d makes the log folder at boot).
  sed -i 's|^\(var\.tempcomp_tls_cert *= *\)".*"|\1"/data/tempcomp/tls/cert.pem"|;
          s|^\(var\.tempcomp_tls_key *= *\)".*"|\1"/data/tempcomp/tls/key.pem"|' "$root/etc/tempcomp/lighttpd.conf"
  sed -i 's|^\(var\.tempcomp_users *= *\)".*"|\1"/data/tempcomp/users"|' "$root/etc/lighttpd/conf-available/50-tempcomp.conf"
  mkdir -p "$root/data"
  printf '%s\n' 'LABEL=tcdata /data ext4 defaults 0 2' 'tmpfs /var tmpfs mode=0755 0 0' \
    'tmpfs /tmp tmpfs mode=1777 0 0' >>"$root/etc/fstab"
  ln -sf ../proc/self/mounts "$root/etc/mtab"
  mke2fs -q -t ext4 -L tcroot -d "$root" "$new/ro.img" 1G || fail_all "mke2fs (ro image)"
  rm -rf "$root"
  touch "$new/done"
  mv "$new" "$images" || fail_all "images into place"
  echo "systemd-machine $suite: disk images: $(since "$t") s"
else
  ok "image: dpkg -i in a chroot, tempcomp-web.service enabled (cached image)"
fi
if [ -s "$images/secrets" ]; then bad "image build made secrets: $(tr '\n' ' ' <"$images/secrets")"
else ok "image build (chroot): no key, certificate or users file made"; fi
path() { sed -n "s/^$1=//p" "$images/paths"; }

# --- the job share and the guest's checks
mkdir -p "$job"
cp "$top/tests/device/systemd-machine-guest.sh" "$job/guest.sh"
bbox=$kdir/bb/bin/busybox
[ -f "$bbox" ] || bbox=$kdir/bb/usr/bin/busybox
cp "$bbox" "$job/busybox"
cp "$images/paths" "$job/paths"

# boot NAME IMAGE [QEMU-ARG...]: boots IMAGE (written in place), the phase NAME on the kernel
# line; the host's checks run once the guest says ready.
qpid=""
boot() {
  name=$1 img=$2; shift 2
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  init="" mode=rw
  case "$name" in plain*) init=" tc.init=/usr/local/sbin/tc-plain-init" ;; esac
  case "$name" in ro*) mode=ro ;; esac
  rm -f "$job/ready-$name" "$job/host-done-$name" "$job/res-$name"
  t=$(now)
  timeout "${TEMPCOMP_MACHINE_TIMEOUT:-400}" qemu-system-arm -M virt -cpu cortex-a15 -accel tcg,thread=multi \
    -smp 2 -m 1024 -nographic -no-reboot -monitor none \
    -kernel "$kdir/vmlinuz" -initrd "$initrd" \
    -append "console=ttyAMA0 panic=-1 quiet $mode tc.phase=$name tc.now=$(date +%s)$init" \
    -netdev user,id=n,restrict=on,hostfwd=tcp:127.0.0.1:$port-:8443 -device virtio-net-device,netdev=n \
    -fsdev local,id=job,path="$job",security_model=none -device virtio-9p-device,fsdev=job,mount_tag=job \
    "$@" -drive if=none,file="$img",format=raw,id=hd0 -device virtio-blk-device,drive=hd0 \
    </dev/null >"$job/console-$name.log" 2>&1 &
  qpid=$!
  i=0
  until [ -e "$job/ready-$name" ]; do
    kill -0 "$qpid" 2>/dev/null || break
    i=$((i + 1)); [ "$i" -lt 4000 ] || break
    sleep 0.1
  done
  if [ -e "$job/ready-$name" ]; then
    ok "$name: booted, the server's start checked inside ($(since "$t") s after qemu started)"
    case "$name" in
      removed) check "removed: host: nothing answers on the forwarded port" \
                 [ "$(curl -s -k -o /dev/null -w '%{http_code}' --max-time 10 "https://127.0.0.1:$port/")" = 000 ] ;;
      *) host_checks "$name" "$port"
         [ "$name" != second ] || host_flood "$port" ;;
    esac
  else
    bad "$name: the guest never said ready"
  fi
  : >"$job/host-done-$name"
  wait "$qpid"; qrc=$?; qpid=""
  if [ -s "$job/res-$name" ]; then
    while IFS= read -r line; do
      case "$line" in
        ok*) echo "ok   $suite: $(echo "${line#ok}" | sed 's/^ *//')"; passed=$((passed + 1)) ;;
        FAIL*) echo "FAIL $suite: ${line#FAIL }"; failed=$((failed + 1)) ;;
        *) echo "    $line" ;;
      esac
    done <"$job/res-$name"
  fi
  if grep -q "^tc-guest: $name done" "$job/res-$name" 2>/dev/null; then ok "$name: the guest's checks ran to their end"
  else bad "$name: the guest's checks did not end (qemu/timeout exit $qrc)"; tail -n 40 "$job/console-$name.log" | tr -d '\r' | sed 's/^/    /'; fi
  echo "systemd-machine $suite: $name: machine ran $(since "$t") s"
}

# host_checks NAME PORT: over the forwarded port, with the device's own certificate and login
host_checks() {
  n=$1 port=$2
  cert=$job/cert-$n.pem
  password=$(sed -n 's/.*the password of admin is \(.*\) (shown this once).*/\1/p' "$job/password-$n" 2>/dev/null)
  [ -n "$password" ] || password=$(cat "$job/password-prev" 2>/dev/null)
  printf '%s\n' "$password" >"$job/password-prev"
  url=https://127.0.0.1:$port
  # req CURL-ARG...: status of a signed-in request (body in job/body)
  req() { curl -s --max-time 20 --cacert "$cert" --digest -u "admin:$password" -o "$job/body" -w '%{http_code}' "$@"; }
  check "$n: host: the page over HTTPS with the device's certificate and login" \
    sh -c "[ \"\$(curl -s --max-time 20 --cacert '$cert' --digest -u 'admin:$password' -o '$job/page' -w '%{http_code}' '$url/')\" = 200 ] && grep -q '<html' '$job/page'"
  check "$n: host: without the login 401" [ "$(curl -s --max-time 20 --cacert "$cert" -o /dev/null -w '%{http_code}' "$url/")" = 401 ]
  got=$(req -H 'X-Requested-With: tempcomp' "$url/cgi-bin/tempcomp_set?name=EMDTempComp&%3Fparams=25")
  check "$n: host: tempcomp_set 25: 200 and (ACK" sh -c "[ '$got' = 200 ] && grep -q '^(ACK' '$job/body'"
  got=$(req "$url/cgi-bin/tempcomp_get")
  check "$n: host: tempcomp_get: 200, first line the agent's divisor 10" sh -c "[ '$got' = 200 ] && [ \"\$(head -n 1 '$job/body')\" = 10 ]"
  # The certificate is valid now (the host's clock is right) and for the device's names.
  check "$n: host: the certificate is valid now (openssl x509 -checkend 0)" \
    sh -c "openssl x509 -noout -checkend 0 -in '$cert' >/dev/null"
  echo "    $n: certificate $(openssl x509 -noout -startdate -enddate -in "$cert" 2>/dev/null | tr '\n' ' ')"
}

# pad N: N letters a. digest USER URI: a Digest login whose response is made up.
pad() { head -c "$1" /dev/zero | tr '\0' a; }
digest() {
  printf 'Digest username="%s", realm="tempcomp", nonce="%x:00", uri="%s", algorithm=MD5, response="%032d", qop=auth, nc=00000001, cnonce="c0ffee"' \
    "$1" "$(date +%s)" "$2" 0
}
# transfers N URL: a curl config of N transfers of URL.
transfers() { awk -v n="$1" -v u="$2" 'BEGIN { for (i = 0; i < n; i++) printf "url = \"%s\"\noutput = \"/dev/null\"\n", u }'; }
# host_flood PORT (second boot): what clients without a login make the server log, sent
# through the forwarded port, each loop bounded in count and time; the guest counts what
# the journal kept. First a few of each kind (a wrong password, plain HTTP to the TLS
# port, TLS 1.1 offered), then the longest refused login, 4 connections, well past what
# journald keeps in an interval; then again, once the guest has shortened the interval,
# until it says one has filled and closed.
host_flood() {
  url=https://127.0.0.1:$1 cert=$job/cert-second.pem
  long_path=/tempcomp/$(pad 118)
  base=$(digest admin /x)
  long_login=$(digest admin "/x$(pad $((512 - ${#base})))")
  transfers 5 "$url/cgi-bin/tempcomp_get" >"$job/f-pw.cfg"
  transfers 5 "http://127.0.0.1:$1/" >"$job/f-plain.cfg"
  transfers 80 "$url$long_path" >"$job/f-long.cfg"
  transfers 3000 "$url$long_path" >"$job/f-long-b.cfg"
  ft=$(now)
  pw=$(timeout 60 curl -s --cacert "$cert" --max-time 10 --digest -u admin:wrong -K "$job/f-pw.cfg" -w '%{http_code}\n' 2>/dev/null)
  plain=$(timeout 60 curl -s --max-time 10 -K "$job/f-plain.cfg" -w '%{http_code}\n' 2>/dev/null)
  tls=$(for i in 1 2 3 4 5; do
      timeout 20 openssl s_client -connect "127.0.0.1:$1" -tls1_1 -cipher DEFAULT:@SECLEVEL=0 </dev/null 2>&1 | grep -c '^CONNECTED'
    done)
  fl=""
  for k in 1 2 3 4; do
    timeout 120 curl -s --cacert "$cert" --max-time 20 -H "Authorization: $long_login" -K "$job/f-long.cfg" \
      -w '%{http_code}\n' >"$job/f-long-$k.out" 2>/dev/null &
    fl="$fl $!"
  done
  wait $fl
  fsecs=$(since "$ft")
  n_pw=$(printf '%s\n' "$pw" | grep -c '^401$')
  # the server answers plain HTTP on its TLS port with nothing (curl: 000) or a 400
  n_plain=$(printf '%s\n' "$plain" | grep -c '^[04]00$')
  n_tls=$(printf '%s\n' "$tls" | grep -c '^1$')
  n_long=$(cat "$job"/f-long-?.out | grep -c '^400$')
  echo "wrong password $n_pw ($(echo $pw)); plain HTTP $n_plain ($(echo $plain)); TLS 1.1 $n_tls; longest refused login $n_long of 320; in $fsecs s" >"$job/flood-a-kinds"
  echo "$((n_pw + n_plain + n_tls + n_long)) $fsecs $n_pw $((n_plain + n_tls))" >"$job/flood-a.new" && mv "$job/flood-a.new" "$job/flood-a"
  # The second flood: until the guest has seen an interval fill and close.
  i=0
  until [ -e "$job/flood-b-go" ]; do
    kill -0 "$qpid" 2>/dev/null || return; i=$((i + 1)); [ "$i" -lt 3000 ] || return; sleep 0.1
  done
  # a login made now: its nonce is the time it was made
  long_login=$(digest admin "/x$(pad $((512 - ${#base})))")
  fl=""
  for k in 1 2 3 4; do
    timeout 180 curl -s --cacert "$cert" --max-time 20 -H "Authorization: $long_login" -K "$job/f-long-b.cfg" \
      -o /dev/null 2>/dev/null &
    fl="$fl $!"
  done
  i=0
  until [ -e "$job/flood-b-stop" ]; do
    kill -0 "$qpid" 2>/dev/null || break; i=$((i + 1)); [ "$i" -lt 1800 ] || break; sleep 0.1
  done
  for p in $fl; do kill "$p" 2>/dev/null; done
  wait $fl 2>/dev/null
}

t0=$(now)
cp "$images/rw.img" "$job/rw.img" && cp "$images/ro.img" "$job/ro.img" || fail_all "copy of the disk images"
mke2fs -q -t ext4 -L tcdata "$job/data.img" 64M || fail_all "mke2fs (data)"
cp "$images/rw.img" "$job/clock.img" || fail_all "copy of the disk image (clock)"
# TEMPCOMP_SM_PHASES: only these boots (to look at one)
want() { case " ${TEMPCOMP_SM_PHASES:-first second removed ro1970 plain1970} " in *" $1 "*) return 0 ;; esac; return 1; }
! want first || boot first "$job/rw.img"
if want removed; then : >"$job/remove-after-second"; fi
! want second || boot second "$job/rw.img"
! want ro1970 || boot ro1970 "$job/ro.img" -rtc base=1970-01-01 -drive if=none,file="$job/data.img",format=raw,id=hd1 -device virtio-blk-device,drive=hd1
if [ "$suite" = bookworm ] && want plain1970; then
  boot plain1970 "$job/clock.img" -rtc base=1970-01-01
fi
# the package removed in the second boot: a boot without it
! want removed || boot removed "$job/rw.img"
echo "systemd-machine $suite: boots took $(since "$t0") s"
finish
