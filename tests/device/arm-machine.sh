#!/bin/sh
# The ARM tests on a real 32-bit ARM kernel: an emulated ARM machine (qemu-system-arm,
# machine virt, Debian's armhf kernel) boots the Debian 12 armhf userland that
# tests/device/device-image.sh caches, and runs inside it the unit tests of the default and the
# 64-bit time ARM builds (a skipped test counts as failed) and the integration suite's ARM
# drivers against those builds' programs. Segments, semaphores, agent stand-ins and the
# loopback are the machine's own; each test process gets fresh IPC and network namespaces.
#
# usage: tests/device/arm-machine.sh [--kernel bookworm|trixie] [--dir DIR] [--build DIR]... [--full]
#          [--kernel-only] [--list]
#   --kernel  whose armhf kernel boots (default bookworm, Debian 12's)
#   --dir     work folder (default build/arm-machine): kernel, initrd and disk image are
#             cached there; each run's job folder (job-PID/) is removed at the end
#   --build   an ARM build folder to test (default: build-arm and build-arm-t64)
#   --full    the load, fault and hostile-input driver (reliability_test, most of the
#             time) for every build; by default for the first build only
#   --kernel-only  fetches (or checks) the cached kernel and stops (tests/device/systemd-machine.sh)
#   --list    prints the tests it would run (BUILD KIND PROGRAM TEST, one a line) and stops:
#             nothing fetched or booted, no root needed
# Needs root (the cached userland) and what `scripts/install-deps.sh machine` installs.
# Prints "ok"/"FAIL" per test, the boot and total times and, last,
# "arm-machine: N passed, N failed".
# Environment: TEMPCOMP_DEBIAN_MIRROR overrides the host's Debian mirror;
# TEMPCOMP_MACHINE_TIMEOUT caps the machine's run in seconds (default 1500).

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

set -u
top=$(cd "$(dirname "$0")/../.." && pwd)

suite=bookworm dir=$top/build/arm-machine builds="" full=0 kernel_only=0 list=0
while [ $# -gt 0 ]; do
  case "$1" in
    --kernel) suite=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --build) builds="$builds $2"; shift 2 ;;
    --full) full=1; shift ;;
    --kernel-only) kernel_only=1; shift ;;
    --list) list=1; shift ;;
    -h|--help) sed -n '2,/^$/p' "$0" | sed '/^$/d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "arm-machine: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$suite" in bookworm|trixie) ;; *) echo "arm-machine: --kernel bookworm or trixie" >&2; exit 2 ;; esac
[ -n "$builds" ] || builds="$top/build-arm $top/build-arm-t64"

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
start=$(now)
die() { echo "arm-machine: $*" >&2; echo "arm-machine: 0 passed, 1 failed"; exit 1; }
# The bound on the machine, checked before anything is fetched or built.
case "${TEMPCOMP_MACHINE_TIMEOUT:-1500}" in
  ''|*[!0-9]*|0) echo "arm-machine: TEMPCOMP_MACHINE_TIMEOUT '$TEMPCOMP_MACHINE_TIMEOUT' is not a number of seconds" >&2; exit 2 ;;
esac

# list_tests FILE: one line per test of the builds: BUILD KIND PROGRAM TEST. The unit tests
# are the ones the build registers with ctest; the other *_test programs are integration
# drivers. The longest (reliability_test, the first build's only unless --full) go first,
# so that the two runners end together.
list_tests() {
  : >"$1"
  first=1
  for b in $builds; do
    name=$(basename "$b")
    progs=$(cd "$b/bin" && ls -- *_test | grep -vx reliability_test)
    [ "$first$full" = 00 ] || [ ! -e "$b/bin/reliability_test" ] || progs="reliability_test $progs"
    for prog in $progs; do
      p=$b/bin/$prog
      if [ -e "$b/tests/${prog}[1]_include.cmake" ]; then kind=unit; else kind=integration; fi
      qemu-arm -L /usr/arm-linux-gnueabihf "$p" --gtest_list_tests 2>/dev/null | awk \
        -v pre="$name $kind $prog" '/^[^ ]/ { s = $1 } /^  / { print pre, s $1 }' >>"$1" ||
        die "$p --gtest_list_tests failed"
    done
    first=0
  done
  [ -s "$1" ] || die "no tests found in$builds"
}
check_builds() {
  for b in $builds; do
    [ -x "$b/bin/tempcomp_get" ] || die "$b/bin/tempcomp_get missing (build the ARM builds first)"
  done
}
if [ "$list" -eq 1 ]; then
  command -v qemu-arm >/dev/null || die "qemu-arm missing: scripts/install-deps.sh test"
  check_builds
  l=$(mktemp) || exit 1
  list_tests "$l"
  cat "$l"; rm -f "$l"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "arm-machine: SKIP (needs root: the cached userland is made with debootstrap)"
  echo "arm-machine: 0 passed, 0 failed"
  exit 0
fi
for tool in qemu-system-arm mke2fs cpio depmod apt-get dpkg-deb timeout xz; do
  command -v "$tool" >/dev/null || die "$tool missing: scripts/install-deps.sh machine"
done
[ "$kernel_only" -eq 1 ] || check_builds
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# ---------------------------------------------------------------- the userland
# device-image.sh's cache: made (or checked) by it, read here and never written.
userland=$top/build/device-image
if [ "$kernel_only" -eq 0 ]; then
  "$top/tests/device/device-image.sh" --userland-only --dir "$userland" >"$dir/userland.log" 2>&1 ||
    { tail -n 20 "$dir/userland.log" >&2; die "the userland could not be made (log: $dir/userland.log)"; }
fi
rootfs=$userland/rootfs

# ---------------------------------------------------------------- kernel and busybox
# Fetched with apt from the suite's armhf index, in a private apt state under DIR.
mirror=$("$top/tests/device/debian-mirror.sh")
kdir=$dir/kernel-$suite
if [ ! -f "$kdir/done" ]; then
  t=$(now)
  final=$kdir kdir=$kdir.new-$$   # this run's own, renamed into place when complete
  rm -rf "$kdir" && mkdir -p "$kdir/apt/lists/partial" "$kdir/apt/archives/partial" "$kdir/debs"
  echo "deb [arch=armhf signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" >"$kdir/apt/sources.list"
  : >"$kdir/apt/status"
  set -- -o Dir::Etc::SourceList="$kdir/apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent \
    -o Dir::State::Lists="$kdir/apt/lists" -o Dir::State::status="$kdir/apt/status" \
    -o Dir::Cache="$kdir/apt" -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache="" \
    -o APT::Architecture=armhf -o APT::Architectures=armhf -o APT::Sandbox::User=root \
    -o Acquire::Languages=none
  apt-get "$@" update >"$kdir/apt.log" 2>&1 || { tail -n 20 "$kdir/apt.log" >&2; die "apt-get update for $suite armhf failed"; }
  image=$(apt-cache "$@" depends linux-image-armmp 2>>"$kdir/apt.log" | awk '/Depends: linux-image-/ { print $2; exit }')
  [ -n "$image" ] || die "no linux-image-armmp in $suite (log: $kdir/apt.log)"
  (cd "$kdir/debs" && apt-get "$@" download "$image" busybox-static) >>"$kdir/apt.log" 2>&1 ||
    { tail -n 20 "$kdir/apt.log" >&2; die "apt-get download $image busybox-static failed"; }
  mkdir -p "$kdir/k" "$kdir/bb"
  dpkg-deb --fsys-tarfile "$kdir/debs/${image}_"*.deb | tar -x -C "$kdir/k" || die "unpacking $image failed"
  dpkg-deb --fsys-tarfile "$kdir/debs/busybox-static_"*.deb | tar -x -C "$kdir/bb" || die "unpacking busybox failed"
  # trixie keeps modules in /usr/lib; depmod -b looks in BASE/lib
  [ -e "$kdir/k/lib/modules" ] || { mkdir -p "$kdir/k/lib" && ln -s ../usr/lib/modules "$kdir/k/lib/modules"; }
  version=$(ls "$kdir/k/lib/modules")
  depmod -b "$kdir/k" "$version" || die "depmod for $version failed"
  cp "$kdir/k/boot/vmlinuz-$version" "$kdir/vmlinuz"
  echo "$version" >"$kdir/version"
  rm -rf "$kdir/debs" "$kdir/apt"
  echo "$image" >"$kdir/done"
  if [ -f "$final/done" ]; then rm -rf "$kdir"; else rm -rf "$final"; mv "$kdir" "$final"; fi
  kdir=$final
  echo "arm-machine: kernel $image from $mirror $suite: $(since "$t") s"
fi
version=$(cat "$kdir/version")
busybox=$kdir/bb/bin/busybox
[ -f "$busybox" ] || busybox=$kdir/bb/usr/bin/busybox   # trixie's is in /usr
[ "$kernel_only" -eq 0 ] || { echo "arm-machine: kernel $version in $kdir"; exit 0; }

# ---------------------------------------------------------------- the initrd
# busybox and, in dependency order, what mounts a virtio disk as ext4 and a 9p share:
# the kernel has them as modules. crc32c is asked for by name (ext4's checksums), not
# as a symbol, so modules.dep does not list it.
initrd=$kdir/initrd.gz
if [ ! -f "$initrd" ] || [ "$initrd" -ot "$0" ]; then
  ir=$kdir/initrd-$$   # this run's own: another run may be making one too
  rm -rf "$ir" && mkdir -p "$ir/bin" "$ir/modules"
  cp "$busybox" "$ir/bin/busybox"
  mods=$kdir/k/lib/modules/$version
  order=""
  # add MODULE: its dependencies first, then itself, each once.
  add() {
    local path d dn   # recursive: dash and busybox sh have local
    path=$(awk -F: -v m="$1" '{ n = $1; sub(/.*\//, "", n); sub(/\.ko.*/, "", n); gsub(/-/, "_", n) }
                              n == m { print $1; exit }' "$mods/modules.dep")
    [ -n "$path" ] || return 0   # built in
    case " $order " in *" $path "*) return 0 ;; esac
    for d in $(awk -F: -v p="$path" '$1 == p { print $2; exit }' "$mods/modules.dep"); do
      dn=${d##*/}; dn=${dn%%.ko*}; add "$(echo "$dn" | tr - _)"
    done
    order="$order $path"
  }
  for m in virtio_mmio virtio_blk crc32c_generic ext4 9pnet_virtio 9p; do add "$m"; done
  for path in $order; do
    name=${path##*/}
    case "$name" in
      *.ko.xz) xz -dc "$mods/$path" >"$ir/modules/${name%.xz}" ;;
      *.ko.zst) zstd -qdc "$mods/$path" >"$ir/modules/${name%.zst}" ;;
      *) cp "$mods/$path" "$ir/modules/$name" ;;
    esac || die "module $path could not be copied"
    echo "${name%%.ko*}.ko" >>"$ir/modules/order"
  done
  cat >"$ir/init" <<'EOF'
#!/bin/busybox sh
# Loads the disk and share drivers, mounts the disk as the root and the share in it,
# then runs the job as PID 1. Any failure ends the machine with a marker line.
bb=/bin/busybox
fail() { echo "arm-machine-init: $*"; echo "arm-machine: exit 99"; $bb poweroff -f; }
$bb mkdir -p /proc /sys /dev /root
$bb mount -t proc proc /proc
$bb mount -t devtmpfs devtmpfs /dev
for m in $($bb cat /modules/order); do $bb insmod "/modules/$m" || fail "insmod $m"; done
i=0
until [ -b /dev/vda ]; do
  i=$((i + 1)); [ "$i" -lt 500 ] || fail "no /dev/vda"; $bb usleep 10000
done
$bb mount -t ext4 /dev/vda /root || fail "mount /dev/vda"
$bb mkdir -p /root/mnt/job
$bb mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 job /root/mnt/job || fail "mount job share"
$bb mount --move /dev /root/dev
$bb umount /proc
exec $bb switch_root /root /bin/sh /mnt/job/inside.sh
EOF
  chmod 755 "$ir/init"
  (cd "$ir" && find . | cpio -o -H newc --quiet | gzip -1) >"$initrd.new-$$" && mv "$initrd.new-$$" "$initrd" ||
    die "initrd could not be made"
  rm -rf "$ir"
fi

# ---------------------------------------------------------------- the disk image
# The userland as it is, made again when the userland was.
disk=$dir/disk-$(cat "$userland/rootfs.stamp" | cksum | cut -d' ' -f1).img
if [ ! -f "$disk" ] || [ "$disk" -ot "$userland/rootfs.stamp" ]; then
  t=$(now)
  rm -f "$dir"/disk-*.img   # a running machine keeps its open copy
  mke2fs -q -t ext4 -d "$rootfs" "$disk.new-$$" 1G && mv "$disk.new-$$" "$disk" ||
    { rm -f "$disk.new-$$"; die "mke2fs -d $rootfs failed"; }
  echo "arm-machine: disk image from the userland: $(since "$t") s"
fi

# ---------------------------------------------------------------- the job
for old in "$dir"/job-*; do
  [ -d "$old" ] || continue
  kill -0 "${old##*-}" 2>/dev/null || rm -rf "$old"
done
job=$dir/job-$$
rm -rf "$job" && mkdir -p "$job/res" "$job/logs"
trap 'rm -rf "$job"; exit 130' INT
trap 'rm -rf "$job"; exit 143' TERM
cp "$busybox" "$job/busybox"
for b in $builds; do
  mkdir -p "$job/$(basename "$b")" && cp -a "$b/bin" "$job/$(basename "$b")/bin"
done
list_tests "$job/list"

cat >"$job/one.sh" <<'EOF'
#!/bin/sh
# one.sh N BUILD KIND PROGRAM TEST: one test in fresh IPC and network namespaces.
j=/mnt/job
n=$1 build=$2 kind=$3 prog=$4 test=$5
args=""
[ "$kind" = unit ] || args="--tempcomp-bin=$j/$build/bin"
label="$build $kind $test"
t0=$(cut -d' ' -f1 /proc/uptime)
unshare --ipc --net sh -c '"$1" ip link set lo up && shift && exec "$@"' one "$j/busybox" \
  timeout 300 "$j/$build/bin/$prog" --gtest_filter="$test" $args >"$j/logs/$n" 2>&1
rc=$?
label="$label ($(awk -v a="$t0" '{ printf "%.1f s", $1 - a }' /proc/uptime))"
if [ "$rc" -ne 0 ]; then echo "FAIL $label (exit $rc)" >"$j/res/$n"
elif grep -q '^\[  SKIPPED \]' "$j/logs/$n"; then echo "FAIL $label (skipped)" >"$j/res/$n"
elif ! grep -q '^\[  PASSED  \] 1 test' "$j/logs/$n"; then echo "FAIL $label (not run)" >"$j/res/$n"
else echo "ok   $label" >"$j/res/$n"; rm -f "$j/logs/$n"; fi
EOF
cat >"$job/inside.sh" <<'EOF'
#!/bin/sh
# PID 1 of the machine: runs every listed test, two at a time, then powers off.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
j=/mnt/job
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /dev/shm /dev/pts && mount -t tmpfs tmpfs /dev/shm && mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /tmp
echo "arm-machine: booted in $(cut -d' ' -f1 /proc/uptime) s: $(uname -r) $(uname -m)"
awk '{ print NR, $0 }' $j/list | xargs -P 2 -L 1 sh $j/one.sh
echo "arm-machine: tests took $(cut -d' ' -f1 /proc/uptime) s since boot"
sync
echo "arm-machine: exit 0"
$j/busybox poweroff -f
EOF

# ---------------------------------------------------------------- the machine
echo "arm-machine: $(wc -l <"$job/list") tests on Debian $suite's kernel $version; userland $(cat "$userland/rootfs.stamp")"
t=$(now)
timeout "${TEMPCOMP_MACHINE_TIMEOUT:-1500}" qemu-system-arm -M virt -cpu cortex-a15 -accel tcg,thread=multi \
  -smp 2 -m 512 -nographic -nic none -no-reboot -monitor none \
  -kernel "$kdir/vmlinuz" -initrd "$initrd" -append "console=ttyAMA0 panic=-1 quiet" \
  -fsdev local,id=job,path="$job",security_model=none -device virtio-9p-device,fsdev=job,mount_tag=job \
  -drive if=none,file="$disk",format=raw,id=hd0,snapshot=on -device virtio-blk-device,drive=hd0 \
  </dev/null >"$job/console.log" 2>&1
qrc=$?
grep '^arm-machine' "$job/console.log" | tr -d '\r'
passed=0 failed=0
for f in $(ls "$job/res" | sort -n); do
  line=$(cat "$job/res/$f"); echo "$line"
  case "$line" in ok*) passed=$((passed + 1)) ;; *) failed=$((failed + 1)); sed 's/^/    /' "$job/logs/$f" | tail -n 40 ;; esac
done
missing=$(($(wc -l <"$job/list") - passed - failed))
if ! grep -q '^arm-machine: exit 0' "$job/console.log" || [ "$missing" -ne 0 ]; then
  tail -n 40 "$job/console.log" | tr -d '\r'
  echo "FAIL the machine did not finish its job (qemu/timeout exit $qrc, $missing tests without a result)"
  failed=$((failed + 1))
fi
echo "arm-machine: machine ran $(since "$t") s; whole run $(since "$start") s"
rm -rf "$job"
echo "arm-machine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
