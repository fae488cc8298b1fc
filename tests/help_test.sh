#!/bin/sh
# Every script answers --help, and refuses an unknown option, without installing, building
# or writing anything: each runs from a copy of the checkout with tools that would install,
# build or change the system replaced by stubs that record a call, and afterwards no stub
# was called and no file of the copy, nor of its home or temporary folder, is new.
# usage: help_test.sh WORK_DIR

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

set -u
top=$(cd "$(dirname "$0")/.." && pwd)
work=$1
rm -rf "$work"; mkdir -p "$work/src" "$work/stubs" "$work/home" "$work/tmp"
work=$(cd "$work" && pwd)
# The checkout's files as git knows them (also uncommitted ones), no build folders.
(cd "$top" && { git ls-files -co --exclude-standard 2>/dev/null || find . -path ./build\* -prune -o -type f -print; }) |
  grep -v '^build' | (cd "$top" && cpio -pdm --quiet "$work/src" 2>/dev/null)
# Old times on the copy, so that only what a run writes is newer than its marker.
find "$work/src" "$work/home" "$work/tmp" -exec touch -h -d '2000-01-01 00:00:00' {} +
for tool in apt-get apt dpkg npm npx node cmake ninja cpack make g++ gcc clang debootstrap unshare \
            mount chroot lighttpd curl sudo openssl ctest hyperfine wrk valgrind systemctl nft; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/called"\nexit 1\n' "$tool" "$work" >"$work/stubs/$tool"
  chmod 755 "$work/stubs/$tool"
done

failures=0
scripts="tests/device/arm-machine.sh tests/device/device-image.sh scripts/footprint-builds.sh scripts/install-deps.sh
  scripts/package.sh scripts/run.sh scripts/spdx-headers.sh scripts/test.sh tests/web/web-stack.sh bench/musl.sh
  bench/run.sh fuzz/run.sh deploy/tempcomp-web-setup.in"
for s in $scripts; do
  [ -f "$work/src/$s" ] || { echo "FAIL $s: not in the checkout"; failures=$((failures + 1)); continue; }
  for arg in --help --no-such-option; do
    : >"$work/marker"
    rm -f "$work/called"
    # A moment's gap, so that anything written after the marker is newer than it.
    touch -d '1 second ago' "$work/marker"
    out=$(cd "$work/src" && HOME=$work/home TMPDIR=$work/tmp PATH="$work/stubs:$PATH" sh "$s" "$arg" 2>&1 </dev/null)
    rc=$?
    new=$(find "$work/src" "$work/home" "$work/tmp" -newer "$work/marker" ! -type d | sed "s|^$work/||")
    called=$(cat "$work/called" 2>/dev/null)
    if [ "$arg" = --help ]; then
      ok=$([ "$rc" -eq 0 ] && printf '%s' "$out" | grep -qi 'usage' && echo 1)
      what="answers --help (status 0, a usage text)"
    else
      ok=$([ "$rc" -eq 2 ] && printf '%s' "$out" | grep -q -- '--no-such-option\|usage' && echo 1)
      what="refuses --no-such-option (status 2, says so)"
    fi
    if [ -n "$ok" ] && [ -z "$new" ] && [ -z "$called" ]; then
      echo "ok   $s $what, changing nothing"
    else
      echo "FAIL $s $arg: status $rc"
      [ -n "$ok" ] || printf '%s\n' "$out" | head -n 5 | sed 's/^/    output: /'
      [ -z "$called" ] || printf '%s\n' "$called" | sed 's/^/    ran: /'
      [ -z "$new" ] || printf '%s\n' "$new" | sed 's/^/    wrote: /'
      failures=$((failures + 1))
    fi
  done
done
# The demo's profile asks for no ARM package; with --arm's profile it does. Run with a PATH
# where no tool is found, so every package of the profile is asked for (by the apt-get stub
# as root, in the printed command otherwise).
mkdir -p "$work/bare"
for t in sh sed sort tr id cat grep dirname; do ln -sf "$(command -v "$t")" "$work/bare/$t"; done
for t in apt-get dpkg; do ln -sf "$work/stubs/$t" "$work/bare/$t"; done
for profile in run run-arm; do
  rm -f "$work/called"
  out=$(cd "$work/src" && PATH="$work/bare" sh scripts/install-deps.sh "$profile" 2>&1)
  asked=$(printf '%s\n%s\n' "$out" "$(cat "$work/called" 2>/dev/null)" | grep -E 'install-deps: installing|Missing packages')
  arm=$(printf '%s' "$asked" | grep -c 'arm-linux-gnueabihf\|qemu-user\|:armhf')
  want=0; [ "$profile" = run ] || want=1
  if [ -n "$asked" ] && [ "$arm" -ge "$want" ] && { [ "$want" -eq 1 ] || [ "$arm" -eq 0 ]; }; then
    echo "ok   install-deps.sh $profile: ARM packages asked for only with run-arm"
  else
    echo "FAIL install-deps.sh $profile: $asked"; failures=$((failures + 1))
  fi
done
echo "help: $failures failed"
[ "$failures" -eq 0 ]
