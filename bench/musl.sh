#!/bin/sh
# usage: bench/musl.sh [--build]
# The static musl builds beside glibc's: instructions per request (callgrind, x86_64: the
# glibc dynamic build and the musl static one) and the stripped sizes of the ARM programs
# (glibc dynamic, glibc static, musl static). Prints a Markdown section. Without options
# it builds what it measures, then measures in a fresh IPC and network namespace
# (tests/isolate.sh) with bench_device as the device and the agent daemon; the section also
# goes to build/bench-musl/musl.md (BENCH_MUSL_OUT).
#
# Options:
#   --build           only builds (bench/run.sh does this first)
#   --section REPORT  measures and appends to REPORT; the caller has set up the device and
#                     the agent (bench/run.sh, inside)
#   -h, --help        this text
#
# Exit status: 0 done; 1 a build or measurement failed; 2 a bad argument.

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build() {
  cmake --no-warn-unused-cli -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --no-warn-unused-cli -S . -B build-arm -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake >/dev/null
  cmake --no-warn-unused-cli -S . -B build-arm-static -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DTEMPCOMP_STATIC=ON -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake >/dev/null
  # Configured as scripts/test.sh does (its footprint tests stay), so neither undoes the other.
  cmake --no-warn-unused-cli -S . -B build-musl -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/musl-x86_64.cmake >/dev/null
  cmake --no-warn-unused-cli -S . -B build-musl-arm -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/musl-arm-linux-musleabihf.cmake >/dev/null
  for dir in build build-arm build-arm-static build-musl build-musl-arm; do
    cmake --build "$dir" --target tempcomp_get tempcomp_set >/dev/null
  done
  cmake --build build --target bench_device >/dev/null
}

case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  --build) scripts/install-deps.sh bench; build; exit 0 ;;
  --section) report=$2 ;;
  --inside) report=$2 ;;
  "")
    scripts/install-deps.sh bench
    build
    out=${BENCH_MUSL_OUT:-build/bench-musl}
    mkdir -p "$out"
    : >"$out/musl.md"
    exec tests/isolate.sh "$0" --inside "$out/musl.md"
    ;;
  *) echo "bench/musl.sh: unknown option '$1' (usage: bench/musl.sh [--build | --section REPORT]; --help)" >&2; exit 2 ;;
esac

say() { printf '%s\n' "$*" | tee -a "$report"; }
work=$(mktemp -d)
agent_pid=""
cleanup() {
  [ -z "$agent_pid" ] || { kill "$agent_pid" 2>/dev/null || :; }
  rm -rf "$work"
}
trap cleanup EXIT

if [ "$1" = --inside ]; then
  build/bin/bench_device setup 10
  build/bin/bench_device agent 1800 >/dev/null &
  agent_pid=$!
fi

query='name=EMDTempComp&?params=25'
fixed_env() { env -i QUERY_STRING="$query" REMOTE_ADDR=127.0.0.1 "$@"; }

# instructions PROGRAM: callgrind's total for one run; three runs, which must agree.
# The setting run must have its ACK (a NAK would count the wait for the agent).
instructions() {
  case "$1" in
    */tempcomp_set)
      case "$(fixed_env "$1")" in *"(ACK"*) ;; *) echo "bench: $1 got no ACK" >&2; exit 1 ;; esac ;;
  esac
  counts=""
  for i in 1 2 3; do
    fixed_env valgrind --tool=callgrind --callgrind-out-file="$work/cg.$i" "$1" \
      >/dev/null 2>"$work/cg.$i.log"
    counts="$counts $(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/cg.$i.log")"
  done
  # shellcheck disable=SC2086
  set -- $counts
  if [ "$1" = "$2" ] && [ "$2" = "$3" ]; then echo "$1"; else echo "$1/$2/$3"; fi
}
ratio() { awk -v a="${1%%/*}" -v b="${2%%/*}" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }
stripped() { arm-linux-gnueabihf-strip -o "$work/s" "$1" && wc -c <"$work/s"; }

say ""
say "## musl beside glibc"
say ""
say "Instructions per request (callgrind, whole process, three runs that must agree), natively:"
say "the glibc dynamic build (\`build/\`, loader and relocation included) and the static musl build"
say "(\`build-musl/\`, clang, \`cmake/musl-x86_64.cmake\`). Environment: QUERY_STRING='$query'"
say "REMOTE_ADDR=127.0.0.1 (env -i); the setting run gets its ACK."
say ""
say "| program | glibc dynamic | musl static | musl / glibc |"
say "| --- | ---: | ---: | ---: |"
for p in tempcomp_get tempcomp_set; do
  g=$(instructions "build/bin/$p")
  m=$(instructions "build-musl/bin/$p")
  say "| $p | $g | $m | $(ratio "$m" "$g") |"
done
say ""
say "Stripped size of the ARM programs (bytes; \`arm-linux-gnueabihf-strip\`): glibc dynamic"
say "(\`build-arm/\`, needs libc.so.6 and its loader), glibc static (\`build-arm-static/\`) and"
say "musl static (\`build-musl-arm/\`, \`cmake/musl-arm-linux-musleabihf.cmake\`): the last two need nothing."
say ""
say "| program | glibc dynamic | glibc static | musl static | musl / glibc static |"
say "| --- | ---: | ---: | ---: | ---: |"
for p in tempcomp_get tempcomp_set; do
  d=$(stripped "build-arm/bin/$p")
  s=$(stripped "build-arm-static/bin/$p")
  m=$(stripped "build-musl-arm/bin/$p")
  say "| $p | $d | $s | $m | $(ratio "$m" "$s") |"
done
