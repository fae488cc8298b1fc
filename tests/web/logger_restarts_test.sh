#!/bin/sh
# The capped file logger of the standalone configuration (var.tempcomp_log_syslog =
# "disable"): the command lighttpd starts for server.errorlog and server.breakagelog, as
# lighttpd -p resolves it from the built configuration, run as lighttpd runs it (sh -c,
# the log lines on its standard input) once per server start. Across starts (restarts,
# reboots) each log stays within the cap, moving to NAME.1 before it would grow past it;
# lines are cut to 512 bytes. Under every awk at hand: the system's, BusyBox's, gawk.
# Writes only under RUN_DIR.
# usage: logger_test.sh LIGHTTPD_CONF RUN_DIR

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "logger_restarts_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
conf=$(cd "$(dirname "$1")" && pwd)/$(basename "$1") run=$2
rm -rf "$run"; mkdir -p "$run"
run=$(cd "$run" && pwd)
failures=0
check() {
  if [ "$2" = "$3" ]; then printf 'ok   %s\n' "$1"
  else printf 'FAIL %s\n    expected: %s\n    got:      %s\n' "$1" "$2" "$3"; failures=$((failures + 1)); fi
}

# The built configuration with file logs in this run's folder; its snippet beside it.
snippet=$(dirname "$conf")/50-tempcomp.conf
sed -e "/^## Settings/,/^## End of settings/s|^var\.tempcomp_log_syslog *=.*|var.tempcomp_log_syslog = \"disable\"|" \
    -e "/^## Settings/,/^## End of settings/s|^var\.tempcomp_log_dir *=.*|var.tempcomp_log_dir = \"$run/log\"|" \
    -e "s|^include .*50-tempcomp\.conf\"|include \"$snippet\"|" "$conf" >"$run/lighttpd.conf"
# From a short folder: lighttpd 1.4.69 -p can abort in a long current folder.
effective=$(cd "$run" && /usr/sbin/lighttpd -p -f "$run/lighttpd.conf" 2>&1) || { echo "FAIL lighttpd -p: $effective"; exit 1; }
cap=$(sed -n 's/^var\.tempcomp_log_cap *= *"\([0-9]*\)".*/\1/p' "$run/lighttpd.conf")
# command KEY: the piped command of KEY, unquoted as lighttpd hands it to sh.
command_of() {
  printf '%s\n' "$effective" | sed -n "s/^ *$1 *= *\"|\\(.*\\)\"\$/\\1/p" | sed 's/\\"/"/g'
}

# A line of N bytes (the line end included) with a start-number and a line-number.
lines() { awk -v start="$1" -v n="$2" -v len="$3" 'BEGIN { for (i = 0; i < n; i++) {
  l = sprintf("start %d line %d ", start, i); while (length(l) < len - 1) l = l "x"; print l } }'; }

awks="system:"
busybox awk 'BEGIN {}' 2>/dev/null && awks="$awks busybox:busybox"
command -v gawk >/dev/null 2>&1 && awks="$awks gawk:gawk"
for a in $awks; do
  name=${a%%:*} bin=${a#*:}
  path=$PATH
  if [ -n "$bin" ]; then
    mkdir -p "$run/awk-$name"
    if [ "$bin" = busybox ]; then printf '#!/bin/sh\nexec busybox awk "$@"\n' >"$run/awk-$name/awk"
    else ln -sf "$(command -v "$bin")" "$run/awk-$name/awk"; fi
    chmod +x "$run/awk-$name/awk"
    path=$run/awk-$name:$PATH
  fi
  for key in server.errorlog server.breakagelog; do
    cmd=$(command_of "$key")
    [ -n "$cmd" ] || { check "$name $key: a piped command" "a command" "none"; continue; }
    rm -rf "$run/log"; mkdir -p "$run/log"
    # Ten starts, each writing a quarter of the cap in 100-byte lines: 2.5 caps in all.
    worst=0 moved=0
    for start in 1 2 3 4 5 6 7 8 9 10; do
      lines "$start" $((cap / 400)) 100 | PATH=$path sh -c "$cmd"
      for f in "$run"/log/*; do
        n=$(wc -c <"$f"); [ "$n" -le "$worst" ] || worst=$n
      done
      [ ! -e "$run"/log/*.1 ] || moved=1
    done
    file=$(ls "$run/log" | grep -v '\.1$')
    last=$(tail -n 1 "$run/log/$file")
    check "$name $key: ten starts, each file at most the cap, moved to .1 on the way, the last line kept" \
      "at most $cap, moved, start 10 line $((cap / 400 - 1))" \
      "$( [ "$worst" -le "$cap" ] && echo "at most $cap" || echo "$worst bytes"), $( [ "$moved" = 1 ] && echo moved || echo "not moved"), $(echo "$last" | cut -d' ' -f1-4)"
    check "$name $key: only the log and its one older copy" "$file $file.1" "$(ls "$run/log" | sort | paste -sd' ')"
    # One long line, then a short one: the long one cut to 512 bytes, the short one whole.
    rm -rf "$run/log"; mkdir -p "$run/log"
    { lines 0 1 4000; echo short; } | PATH=$path sh -c "$cmd"
    check "$name $key: a long line cut to 512 bytes, the next line whole" "512 short" \
      "$(head -n 1 "$run/log/$file" | awk '{ print length($0) }') $(tail -n 1 "$run/log/$file")"
  done
done

[ "$failures" -eq 0 ] || { echo "logger: $failures failed"; exit 1; }
echo "logger: ok"
