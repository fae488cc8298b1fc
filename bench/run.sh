#!/bin/sh
# usage: bench/run.sh
# Benchmark of both programs against their C floors: whole-process time (hyperfine),
# peak memory (/usr/bin/time), instructions (callgrind, native), requests per second
# through lighttpd (wrk), and the ARM programs' footprint. Prints one Markdown report.
# Builds Release into build/, build-arm/ and build-arm-static/ (TEMPCOMP_STATIC), and the
# static musl builds build-musl/ and build-musl-arm/ (bench/musl.sh, its own section), then
# measures inside a fresh IPC and network namespace (tests/isolate.sh): all forty
# segments and the semaphores are made there by bench_device, which also answers as the
# agent daemon on 127.0.0.1:4000; nothing reaches the host's keys or ports.
#
# Options:
#   -h, --help  this text (answered, like any other argument, before anything is built)
# Environment:
#   BENCH_RUNS=300        hyperfine runs per native command (qemu: a third of it)
#   BENCH_SECONDS=5       length of each wrk run
#   BENCH_OUT=build/bench-report  where the report (report.md) and raw data go (not
#                         build/bench: that is the build tree's own folder for bench/)
#
# Exit status: 0 the report is written; 1 a build or measurement failed; 2 a bad argument.

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

case "${1:-}" in
  ''|--inside) ;;   # --inside: its own second half, in the namespace
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "bench/run.sh: unknown option '$1' (it takes none; --help)" >&2; exit 2 ;;
esac
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

runs=${BENCH_RUNS:-300}
qruns=$((runs / 3)); [ "$qruns" -ge 10 ] || qruns=10
seconds=${BENCH_SECONDS:-5}
slices=5; [ "$seconds" -ge "$slices" ] || slices=$seconds
slice=$((seconds / slices))
out=${BENCH_OUT:-build/bench-report}
bench_dir=$top/bench

if [ "${1:-}" != "--inside" ]; then
  scripts/install-deps.sh bench
  cmake -S . -B build-arm -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake >/dev/null
  cmake -S . -B build-arm-static -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DTEMPCOMP_STATIC=ON -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake >/dev/null
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  for dir in build-arm build-arm-static build; do
    cmake --build "$dir" --target tempcomp_get tempcomp_set floor_get floor_set >/dev/null
  done
  cmake --build build --target bench_device agent_sim >/dev/null
  bench/musl.sh --build   # the static musl builds of its section
  # Only a folder of an earlier report is cleared, never an arbitrary one.
  if [ -e "$out" ] && [ ! -e "$out/report.md" ]; then echo "bench: $out exists and holds no report; not clearing it" >&2; exit 1; fi
  rm -rf "$out"; mkdir -p "$out"; : >"$out/report.md"
  # The Debian packages, where this checkout has the package command (their paths go to
  # $out/debs; without it the report lists the .deb files found under build*/).
  if [ -x scripts/package.sh ]; then
    echo "bench: building the packages (scripts/package.sh)" >&2
    scripts/package.sh >"$out/debs" 2>"$out/package.log" ||
      { echo "bench: scripts/package.sh failed (see $out/package.log)" >&2; : >"$out/debs"; }
  fi
  # The server's certificate and key for every TLS row, made as the first-start set-up makes them.
  mkdir -p "$out/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$out/tls/key.pem" -out "$out/tls/cert.pem" 2>/dev/null
  # HTTPS: the bench's lighttpd and the device's configuration side by side, in namespaces
  # of their own (tests/web/isolate.sh: the real root hands the device's lighttpd and
  # programs to www-data) with agent_sim as the agent, before the rest.
  echo "bench: wrk: tempcomp_get over HTTP and HTTPS" >&2
  site=$out/site-https
  mkdir -p "$site/cgi-bin" "$site/htdocs"
  cp -r "$out/tls" "$site/"
  cp build/bin/tempcomp_get "$site/cgi-bin/"
  echo ok >"$site/htdocs/index.html"
  BENCH_ROWS_CALLER=bench/run.sh tests/web/isolate.sh tests/web/web-stack.sh --bin build/bin --agent build/bin/agent_sim \
    --port 9443 --http-port 9080 --dir "$out/device-stack" -- \
    "$bench_dir/lib/https_rows.sh" "$(cd "$out" && pwd)" "$(cd "$site" && pwd)" "$slice" "$slices" \
    >"$out/https.log" 2>&1 || { echo "bench: the HTTPS rows failed:"; cat "$out/https.log"; exit 1; }
  exec tests/isolate.sh "$0" --inside
fi

# ---- inside the namespace -------------------------------------------------------------
report=$out/report.md
query='name=EMDTempComp&?params=25'
remote=127.0.0.1
qemu_bin=$(command -v qemu-arm)
qemu="$qemu_bin -L /usr/arm-linux-gnueabihf"
tool=build/bin/bench_device
valgrind=$(command -v valgrind)
hyperfine=$(command -v hyperfine)
rounds=10

agent_pid=""
lighttpd_pid=""
cleanup() {
  [ -z "$lighttpd_pid" ] || { kill "$lighttpd_pid" 2>/dev/null || :; }
  [ -z "$agent_pid" ] || { kill "$agent_pid" 2>/dev/null || :; }
}
trap cleanup EXIT

say() { printf '%s\n' "$*" | tee -a "$report"; }
note() { echo "bench: $*" >&2; }

# The device as the agent daemon leaves it, and the daemon answering at once.
"$tool" setup 10
"$tool" agent 1800 >"$out/agent.log" &
agent_pid=$!
sleep 0.2

# fixed_env CMD...: runs CMD with nothing but the bench's fixed CGI environment.
fixed_env() { env -i QUERY_STRING="$query" REMOTE_ADDR="$remote" QEMU_LD_PREFIX=/usr/arm-linux-gnueabihf "$@"; }

# Every program must give its ACK reply before it is timed (a NAK would time the 5 s wait).
for cmd in "build/bin/tempcomp_set" "build/bin/floor_set" "$qemu build-arm/bin/tempcomp_set" \
           "$qemu build-arm/bin/floor_set" "$qemu_bin build-arm-static/bin/tempcomp_set" \
           "$qemu_bin build-arm-static/bin/floor_set"; do
  # shellcheck disable=SC2086
  reply=$(fixed_env $cmd)
  case "$reply" in
    *"(ACK"*) ;;
    *) echo "bench: $cmd did not answer (ACK:"; printf '%s\n' "$reply"; exit 1 ;;
  esac
done
# shellcheck disable=SC2086
[ "$(fixed_env build/bin/tempcomp_get | tail -n 3 | tr '\n' ' ')" = "10 250 25 " ] ||
  { echo "bench: tempcomp_get does not read back 10 250 25"; exit 1; }

# ---- whole-process time ---------------------------------------------------------------
# hyperfine_set NAME RUNS PREFIX DIR: times floor_get, tempcomp_get, floor_set and
# tempcomp_set of DIR in $rounds rounds of one hyperfine call each, so that a change of load
# on the machine falls on all four alike; the pooled medians (ms) go to $out/NAME.median.
hyperfine_set() {
  name=$1 n=$2 prefix=$3 dir=$4
  note "timing $name ($n runs each, in $rounds rounds)"
  set --
  for p in floor_get tempcomp_get floor_set tempcomp_set; do set -- "$@" "$prefix$dir/bin/$p"; done
  r=0
  while [ "$r" -lt "$rounds" ]; do
    r=$((r + 1))
    fixed_env "$hyperfine" -N --style none --warmup 3 --runs $((n / rounds)) \
      --export-json "$out/hyperfine.$name.$r.json" "$@" >/dev/null 2>>"$out/hyperfine.$name.log"
  done
  for p in floor_get tempcomp_get floor_set tempcomp_set; do
    jq -r --arg p "$p" '.results[] | select(.command | endswith("/" + $p)) | .times[]' \
      "$out"/hyperfine."$name".*.json | sort -g |
      awk -v p="$p" '{ t[NR] = $1 } END { m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
                                         printf "%s %.3f", p, m * 1000 }'
    # CPU time (user + system), the mean of the rounds' means: less swayed by other load
    jq -r --arg p "$p" '.results[] | select(.command | endswith("/" + $p)) | .user + .system' \
      "$out"/hyperfine."$name".*.json | awk '{ s += $1 } END { printf " %.3f\n", s / NR * 1000 }'
  done >"$out/$name.median"
}
hyperfine_set native "$runs" "" build
hyperfine_set arm "$qruns" "$qemu " build-arm
hyperfine_set arm-static "$qruns" "$qemu_bin " build-arm-static

median() { awk -v p="$2" '$1 == p { print $2 }' "$out/$1.median"; }
cpu() { awk -v p="$2" '$1 == p { print $3 }' "$out/$1.median"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# ---- peak memory ----------------------------------------------------------------------
# Median of 5 runs of the maximum resident set (KiB); under qemu it is qemu's own.
peak_rss() {
  for _ in 1 2 3 4 5; do
    # shellcheck disable=SC2086
    fixed_env /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ { print $2 }'
  done | sort -n | sed -n 3p
}

# ---- instructions ---------------------------------------------------------------------
# callgrind NAME PROGRAM: "total in_main" instructions; three runs, which must agree.
callgrind() {
  counts=""
  for i in 1 2 3; do
    fixed_env "$valgrind" --tool=callgrind --callgrind-out-file="$out/callgrind.$1.$i" "$2" \
      >/dev/null 2>"$out/callgrind.$1.$i.log"
    counts="$counts $(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out/callgrind.$1.$i.log")"
  done
  fixed_env "$valgrind" --tool=callgrind --toggle-collect=main --callgrind-out-file="$out/callgrind-main.$1" \
    "$2" >/dev/null 2>"$out/callgrind-main.$1.log"
  in_main=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out/callgrind-main.$1.log")
  set -- $counts
  if [ "$1" = "$2" ] && [ "$2" = "$3" ]; then echo "$1 $in_main"; else echo "$1/$2/$3 $in_main"; fi
}

# ---- report ---------------------------------------------------------------------------
: >"$report"
say "# Bench run $(date -u '+%Y-%m-%d %H:%M UTC')"
say ""
say "Machine: $(nproc) CPUs, $(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -n 1),"
say "Linux $(uname -r); $(gcc --version | head -n 1); $(arm-linux-gnueabihf-gcc --version | head -n 1);"
say "$(ldd --version | head -n 1); $(qemu-arm --version | head -n 1); $(hyperfine --version)."
say "Environment of every run: QUERY_STRING='$query' REMOTE_ADDR=$remote (env -i)."
say ""
say "## Whole-process runs"
say ""
say "Median wall time per run (hyperfine -N; $runs runs native, $qruns under qemu-arm, in $rounds rounds"
say "that alternate the four programs), ratio to its floor; CPU time (user + system, mean) from the"
say "same runs; peak RSS from /usr/bin/time -v"
say "(median of 5; under qemu-arm it is the emulator's); instructions from callgrind (native only;"
say "three runs, one figure when they agree), in total and inside main."
say ""
say "| build | program | median ms | vs floor | CPU ms | vs floor | peak RSS KiB | instructions | vs floor | in main |"
say "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
row() {  # row BUILD-NAME DIR PREFIX PROGRAM FLOOR
  bname=$1 dir=$2 prefix=$3 p=$4 fl=$5
  t=$(median "$bname" "$p"); tf=$(median "$bname" "$fl")
  c=$(cpu "$bname" "$p"); cf=$(cpu "$bname" "$fl")
  # shellcheck disable=SC2086
  rss=$(peak_rss $prefix "$dir/bin/$p")
  if [ "$bname" = native ]; then
    set -- $(callgrind "$p" "$dir/bin/$p"); ins=$1 main=$2
    set -- $(callgrind "$fl" "$dir/bin/$fl"); insf=$1
    iratio=$(ratio "${ins%%/*}" "${insf%%/*}")
  else
    ins="-" main="-" iratio="-"
  fi
  say "| $bname | $p | $t | $(ratio "$t" "$tf") | $c | $(ratio "$c" "$cf") | $rss | $ins | $iratio | $main |"
}
for b in "native build" "arm build-arm $qemu" "arm-static build-arm-static $qemu_bin"; do
  # shellcheck disable=SC2086
  set -- $b
  bname=$1 dir=$2; shift 2; prefix="$*"
  note "memory and instructions: $bname"
  for pair in "floor_get floor_get" "tempcomp_get floor_get" "floor_set floor_set" "tempcomp_set floor_set"; do
    # shellcheck disable=SC2086
    row "$bname" "$dir" "$prefix" $pair
  done
done

# ---- through the web server -----------------------------------------------------------
. "$bench_dir/lib/wrk.sh"
# wrk_pair BUILD KIND QUERY EXPECT: floor and program in alternating slices (so that load
# changes fall on both alike), $seconds in all for each; says both rows.
wrk_pair() {
  b=$1 kind=$2 q=$3 expect=$4
  : >"$out/wrk.$b.$kind.floor"; : >"$out/wrk.$b.$kind.program"
  i=0
  while [ "$i" -lt "$slices" ]; do
    i=$((i + 1))
    wrk_run "$out/wrk.$b.floor_$kind.$i.log" "$plain/cgi-bin/floor_$kind$q" "$expect" >>"$out/wrk.$b.$kind.floor"
    wrk_run "$out/wrk.$b.tempcomp_$kind.$i.log" "$plain/cgi-bin/tempcomp_$kind$q" "$expect" >>"$out/wrk.$b.$kind.program"
  done
  set -- $(total "$out/wrk.$b.$kind.floor") $(total "$out/wrk.$b.$kind.program")
  say "| $b | \`/cgi-bin/floor_$kind$q\` | $1 | 1.00 | $2 | $3 | $4 |"
  say "| $b | \`/cgi-bin/tempcomp_$kind$q\` | $6 | $(ratio "$6" "$1") | $7 | $8 | $9 |"
}
plain=http://127.0.0.1:8080
tls=https://127.0.0.1:8443
# serve BUILD DIR RUNNER: starts lighttpd on 127.0.0.1:8080 (and TLS on :8443) with DIR's
# programs as CGIs.
serve() {
  site=$out/site-$1
  mkdir -p "$site/htdocs" "$site/cgi-bin"
  cp -r "$out/tls" "$site/"
  cp "$2/bin/tempcomp_get" "$2/bin/tempcomp_set" "$2/bin/floor_get" "$2/bin/floor_set" "$site/cgi-bin/"
  echo ok >"$site/htdocs/index.html"
  BENCH_SITE=$(cd "$site" && pwd) BENCH_PORT=8080 BENCH_CGI_RUNNER=$3 \
    /usr/sbin/lighttpd -D -f bench/lighttpd.conf &
  lighttpd_pid=$!
  i=0
  until curl -s -o /dev/null "$plain/" && curl -s -o /dev/null --cacert "$out/tls/cert.pem" "$tls/"; do
    i=$((i + 1)); [ "$i" -lt 100 ] || { echo "bench: lighttpd did not start"; cat "$site/error.log"; exit 1; }
    sleep 0.05
  done
}
unserve() { kill "$lighttpd_pid"; wait "$lighttpd_pid" 2>/dev/null || :; lighttpd_pid=""; }

# The setting request as the page sends it: the second "?" as %3F.
web_query="?name=EMDTempComp&%3Fparams=25"
lighttpd_version=$(/usr/sbin/lighttpd -v | sed -n 's/^lighttpd\/\([^ ]*\).*/\1/p')
say ""
say "## Through lighttpd"
say ""
say "wrk, 4 threads, 8 connections, ${seconds} s per row in $slices slices alternating with the floor's, lighttpd $lighttpd_version starting"
say "each request's program as a CGI. Setting requests serialise on semaphore 3; a good reply is a"
say "200 holding \"(ACK\" (GET: one holding the divisor line). Errors: socket errors and non-2xx."
say "vs floor: requests/s over the floor's (above 1 is faster)."
say ""
say "| build | URL | requests/s | vs floor | good | bad | errors |"
say "| --- | --- | ---: | ---: | ---: | ---: | ---: |"
for b in "native build" "arm build-arm $qemu_bin"; do
  # shellcheck disable=SC2086
  set -- $b
  bname=$1
  note "wrk: $bname"
  serve "$bname" "$2" "${3:-}"
  wrk_pair "$bname" get "" 10
  wrk_pair "$bname" set "$web_query" "(ACK"
  unserve
done

server_user=$(sed -n 's/^var\.tempcomp_user *= *"\([^"]*\)".*/\1/p' "$out/device-stack/lighttpd.conf" 2>/dev/null | head -n 1)
say ""
say "### tempcomp_get over HTTPS"
say ""
say "The native tempcomp_get over plain HTTP and over TLS, each connection kept alive or closed"
say "after every request (\`Connection: close\`: a new TCP connection and a full TLS handshake per"
say "request), through two servers running side by side: bench, \`bench/lighttpd.conf\` (CGI only;"
say "$(sed -n 's/^bench //p' "$out/https.tls")), and the device's configuration, \`deploy/lighttpd.conf.in\`"
say "with its snippet as \`tests/web/web-stack.sh\` serves it ($(sed -n 's/^device //p' "$out/https.tls"); digest"
say "login, method, Host and header guards, reply headers, at most 100 requests per kept-alive"
say "connection; lighttpd and the programs as ${server_user:-the caller}), where every request carries"
say "one digest answer again. Both use a self-signed P-256 certificate as the first-start set-up"
say "makes. wrk as above, ${seconds} s per row in $slices slices alternating with the other five (before"
say "the rest, with agent_sim as the agent); connections: TCP connections wrk opened, per reply."
say ""
say "| server | transport | connection | requests/s | vs plain kept alive | good | bad | errors | connections per reply |"
say "| --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |"
set -- $(total "$out/wrk.https.plain-keep-alive")
base_rps=$1
for w in plain-keep-alive plain-close tls-keep-alive tls-close device-keep-alive device-close; do
  set -- $(total "$out/wrk.https.$w")
  case "$w" in device-*) srv="device configuration" ;; *) srv="bench" ;; esac
  case "$w" in plain-*) t="HTTP" ;; *) t="HTTPS" ;; esac
  case "$w" in *-close) c="new per request" ;; *) c="kept alive" ;; esac
  say "| $srv | $t | $c | $1 | $(ratio "$1" "$base_rps") | $2 | $3 | $4 | $(per_reply "$5" "$2" "$3") |"
done

sem3=$("$tool" show)
say ""
case "$sem3" in
  *"sem3 1") say "After the run: $sem3 (semaphore 3 back at 1)." ;;
  *) say "After the run: $sem3: WARNING, semaphore 3 is not back at 1." ;;
esac

# ---- footprint ------------------------------------------------------------------------
say ""
say "## Footprint of the ARM programs"
say ""
say "| build | program | stripped bytes | NEEDED | newest GLIBC symbol |"
say "| --- | --- | ---: | --- | --- |"
: >"$out/glibc-versions"
for dir in build-arm build-arm-static; do
  for p in tempcomp_get tempcomp_set floor_get floor_set; do
    arm-linux-gnueabihf-strip -o "$out/$p.stripped" "$dir/bin/$p"
    size=$(wc -c <"$out/$p.stripped")
    needed=$(arm-linux-gnueabihf-readelf -d "$dir/bin/$p" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p' | tr '\n' ' ' | sed 's/ $//')
    glibc=$(arm-linux-gnueabihf-objdump -T "$dir/bin/$p" 2>/dev/null | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)
    case "$p" in tempcomp_*) [ -z "$glibc" ] || echo "$glibc" >>"$out/glibc-versions" ;; esac
    say "| $dir | $p | $size | ${needed:-none (static)} | ${glibc:--} |"
  done
done
# A program needs a C library at least as new as the newest symbol version it binds to.
oldest=$(sort -uV "$out/glibc-versions" | tail -n 1)
say ""
say "Oldest glibc the dynamic ARM programs run on: ${oldest#GLIBC_} (the newest symbol version"
say "tempcomp_get and tempcomp_set bind to, from \`arm-linux-gnueabihf-objdump -T\`). Devices with an"
say "older C library: the \`TEMPCOMP_STATIC\` build, which needs none."

# ---- musl beside glibc: instructions and ARM sizes ------------------------------------
"$bench_dir/musl.sh" --section "$report"

# ---- packages: those scripts/package.sh made, else every .deb under build*/ ----------
if [ -s "$out/debs" ]; then
  debs=$(cat "$out/debs")
else
  debs=$(find "$top" -maxdepth 3 -path "$top/build*/*.deb" -type f 2>/dev/null | sort)
fi
say ""
say "## Packages"
say ""
if [ -z "$debs" ]; then
  say "No \`.deb\` under \`build*/\` (no package command in this checkout, or it was not run)."
else
  say "File size of each package, its Installed-Size, the two programs in it (bytes; stripped"
  say "when they carry no symbol table), the newest glibc symbol version they bind to (\`readelf -V\`)"
  say "and the package's declared dependencies."
  say ""
  say "| package | file bytes | installed KiB | programs: bytes (stripped) | newest GLIBC symbol | Depends |"
  say "| --- | ---: | ---: | --- | --- | --- |"
  for deb in $debs; do
    isize=$(dpkg-deb -f "$deb" Installed-Size 2>/dev/null || echo "-")
    # The programs in it carry no symbol table once stripped.
    x=$out/deb.x; rm -rf "$x"; mkdir -p "$x"; dpkg-deb -x "$deb" "$x" 2>/dev/null || :
    stripped=""
    for prog in "$x"/usr/lib/cgi-bin/tempcomp_get "$x"/usr/lib/cgi-bin/tempcomp_set; do
      [ -f "$prog" ] || continue
      if readelf -S "$prog" 2>/dev/null | grep -q '\.symtab'; then s=no; else s=yes; fi
      stripped="$stripped $(basename "$prog") $(wc -c <"$prog") ($s),"
    done
    stripped=${stripped%,}; stripped=${stripped# }
    glibc=$(readelf -V --wide "$x"/usr/lib/cgi-bin/tempcomp_* 2>/dev/null | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)
    depends=$(dpkg-deb -f "$deb" Depends 2>/dev/null)
    say "| \`${deb#"$top"/}\` | $(wc -c <"$deb") | $isize | ${stripped:--} | ${glibc:--} | ${depends:--} |"
  done
  rm -rf "$out/deb.x"
fi

kill "$agent_pid"; wait "$agent_pid" || :; agent_pid=""
say ""
say "Stand-in agent: $(cat "$out/agent.log")."
note "report: $report"
