#!/bin/sh
# usage: help_test.sh WORK_DIR BUILD_DIR
# Every shell script of the checkout (git's list of *.sh, uncommitted ones too) and the
# installed scripts of BUILD_DIR (tempcomp-web-setup, the init script, the first-start
# step), without installing, building or writing anything:
#   - a command (scripts/, bench/, fuzz/run.sh) answers --help with one shape: a first
#     line "usage: ...", an "Options:" section, an "Exit status:" line; status 0;
#   - the test machinery and the installed scripts answer --help (status 0, a usage text);
#   - both refuse an unknown option (status 2, saying so);
#   - a fragment (sourced or run by another script; its refusal says "not a command") run
#     on its own refuses: status 2, one line on standard error, nothing on standard output.
# Each runs from a copy of the checkout with tools that would install, build or change the
# system replaced by stubs that record a call; afterwards no stub was called and no file
# of the copy, nor of its home or temporary folder, is new. Run as root, this shows that
# a fragment changes nothing as root.

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*|'') echo "help_test.sh: usage: help_test.sh WORK_DIR BUILD_DIR (--help)" >&2; exit 2 ;;
esac

set -u
top=$(cd "$(dirname "$0")/.." && pwd)
work=$1 build=$2
rm -rf "$work"; mkdir -p "$work/src" "$work/stubs" "$work/home" "$work/tmp" "$work/installed"
work=$(cd "$work" && pwd)
# The checkout's files as git knows them (also uncommitted ones), no build folders.
listing() {
  (cd "$top" && { git ls-files -co --exclude-standard "$@" 2>/dev/null || find . -path ./build\* -prune -o -type f -print; }) |
    sed 's|^\./||' | grep -v '^build'
}
listing | (cd "$top" && cpio -pdm --quiet "$work/src" 2>/dev/null)
failures=0
for f in deploy/tempcomp-web-setup deploy/service/tempcomp-web.init deploy/service/tempcomp-first-start; do
  if [ -f "$build/$f" ]; then cp "$build/$f" "$work/installed/"
  else echo "FAIL $build/$f: not built"; failures=$((failures + 1)); fi
done
# Old times on the copies, so that only what a run writes is newer than its marker.
find "$work/src" "$work/home" "$work/tmp" "$work/installed" -exec touch -h -d '2000-01-01 00:00:00' {} +
for tool in apt-get apt dpkg dpkg-query npm npx node cmake ninja cpack make g++ gcc clang debootstrap unshare \
            mount umount chroot lighttpd curl sudo openssl ctest hyperfine wrk valgrind systemctl nft \
            qemu-system-arm qemu-arm tempcomp-web-setup useradd adduser chown; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/called"\nexit 1\n' "$tool" "$work" >"$work/stubs/$tool"
  chmod 755 "$work/stubs/$tool"
done

# run DIR SCRIPT ARG...: the script from DIR with the stubs first on the PATH; sets rc, out
# (standard output), err (standard error), new (files written) and called (stubs run).
run() {
  dir=$1; shift
  : >"$work/marker"; rm -f "$work/called"
  # A moment's gap, so that anything written after the marker is newer than it.
  touch -d '1 second ago' "$work/marker"
  (cd "$dir" && env -u BENCH_ROWS_CALLER HOME="$work/home" TMPDIR="$work/tmp" PATH="$work/stubs:$PATH" \
    sh "$@" >"$work/out" 2>"$work/err" </dev/null)
  rc=$?
  out=$(cat "$work/out") err=$(cat "$work/err")
  new=$(find "$work/src" "$work/home" "$work/tmp" "$work/installed" -newer "$work/marker" ! -type d | sed "s|^$work/||")
  called=$(cat "$work/called" 2>/dev/null)
}
# verdict WHAT OK: one line; on failure, what was seen.
verdict() {
  if [ -n "$2" ] && [ -z "$new" ] && [ -z "$called" ]; then
    echo "ok   $1, changing nothing"
  else
    echo "FAIL $1: status $rc"
    [ -n "$2" ] || printf '%s\n%s\n' "$out" "$err" | head -n 6 | sed 's/^/    output: /'
    [ -z "$called" ] || printf '%s\n' "$called" | sed 's/^/    ran: /'
    [ -z "$new" ] || printf '%s\n' "$new" | sed 's/^/    wrote: /'
    failures=$((failures + 1))
  fi
}
# is_command_shape: the one --help shape of scripts/, bench/ and fuzz/.
command_shape() {
  printf '%s\n' "$out" | head -n 1 | grep -q '^usage: ' &&
    printf '%s\n' "$out" | grep -q '^Options:' && printf '%s\n' "$out" | grep -q '^Exit status:'
}
# check_script DIR FILE KIND: KIND is command, machinery or fragment.
check_script() {
  dir=$1 s=$2 kind=$3
  if [ "$kind" = fragment ]; then
    for arg in "" --help; do
      run "$dir" "$s" $arg
      ok=$([ "$rc" -eq 2 ] && [ -z "$out" ] && [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] && [ -n "$err" ] && echo 1)
      verdict "$s (a fragment) run alone${arg:+ with $arg} refuses: status 2, one line" "$ok"
    done
    return
  fi
  run "$dir" "$s" --help
  if [ "$kind" = command ]; then
    ok=$([ "$rc" -eq 0 ] && command_shape && echo 1)
    verdict "$s answers --help (status 0; usage line, options, exit status)" "$ok"
  else
    ok=$([ "$rc" -eq 0 ] && printf '%s' "$out" | grep -qi 'usage' && echo 1)
    verdict "$s answers --help (status 0, a usage text)" "$ok"
  fi
  run "$dir" "$s" --no-such-option
  ok=$([ "$rc" -eq 2 ] && printf '%s\n%s' "$out" "$err" | grep -q -- '--no-such-option\|usage' && echo 1)
  verdict "$s refuses --no-such-option (status 2, says so)" "$ok"
}

scripts=$(listing '*.sh' | grep '\.sh$')
[ -n "$scripts" ] || { echo "FAIL no *.sh found in the checkout"; failures=$((failures + 1)); }
for s in $scripts; do
  # A fragment's refusal ends "...; not a command" on standard error.
  if grep -q 'not a command["] >&2' "$work/src/$s"; then kind=fragment
  else
    case "$s" in scripts/*|bench/*|fuzz/*) kind=command ;; *) kind=machinery ;; esac
  fi
  check_script "$work/src" "$s" "$kind"
done
for s in tempcomp-web-setup tempcomp-web.init tempcomp-first-start; do
  [ -f "$work/installed/$s" ] && check_script "$work/installed" "$s" installed
done

# The demo's profile asks for no ARM package; with --arm's profile it does. Run where no
# package is installed and no tool is found, so every package of the profile is asked for
# (by the apt-get stub as root, in the printed command otherwise).
mkdir -p "$work/bare"
for t in sh sed sort tr id cat grep dirname readlink; do ln -sf "$(command -v "$t")" "$work/bare/$t"; done
ln -sf "$work/stubs/apt-get" "$work/bare/apt-get"
printf '#!/bin/sh\n[ "$1" = --print-architecture ] && echo amd64\n' >"$work/bare/dpkg"
printf '#!/bin/sh\nexit 1\n' >"$work/bare/dpkg-query"
chmod 755 "$work/bare/dpkg" "$work/bare/dpkg-query"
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
