#!/bin/sh
# The capped file logger of the standalone configuration (var.tempcomp_log_syslog =
# "disable"): the command lighttpd starts for server.errorlog and server.breakagelog, as
# lighttpd -p resolves it from the built configuration, run as lighttpd runs it (sh -c,
# the log lines on its standard input) once per server start. Across starts (restarts,
# reboots) each log stays within the cap, moving to NAME.1 before it would grow past it;
# lines are cut to 512 bytes. Under every awk at hand: the system's, BusyBox's, gawk.
# At the edges, under each shell at hand: a file exactly at the cap, one byte past it,
# lines of 512 and 513 bytes, a last line without its end.
# Across uptime, the error log's daily budget: its burst, its rate, and the burst again
# (not more) after a day of quiet, with the clock it reads moved on by the test.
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

# The edges, with a small cap, under each shell at hand: a file may reach the cap exactly and
# is moved before it would pass it by one byte; lines of 512 and 513 bytes (their ends not
# counted) are both 512 in the file; a last line without its end (a program's last words)
# is kept, ended. Each row: what | cap | input | the log's size and its .1's ("-": none).
chars() { awk -v c="$1" -v n="$2" 'BEGIN { for (i = 0; i < n; i++) printf "%s", c }'; }
shells="sh"
command -v bash >/dev/null 2>&1 && shells="$shells bash"
busybox sh -c : 2>/dev/null && shells="$shells busybox"
for shell in $shells; do
  [ "$shell" = busybox ] && shell="busybox sh"
  for key in server.errorlog server.breakagelog; do
    base=$(command_of "$key")
    while IFS='|' read -r what small input want; do
      cmd=$(printf '%s' "$base" | sed "s/cap=[0-9]*/cap=$small/")
      rm -rf "$run/log"; mkdir -p "$run/log"
      eval "$input" | $shell -c "$cmd"
      file=$run/log/$(ls "$run/log" | grep -v '\.1$')
      check "$shell $key: $what" "$want" \
        "$(wc -c <"$file") $( [ -e "$file.1" ] && wc -c <"$file.1" || echo -)"
    done <<EOF
exactly the cap: not moved|20|{ chars a 9; echo; chars b 9; echo; }|20 -
one byte past the cap: moved first|20|{ chars a 9; echo; chars b 10; echo; }|11 10
lines of 512 and 513 bytes: 512 each|100000|{ chars a 512; echo; chars b 513; echo; }|1026 -
a last line without its end: kept, ended|100000|{ echo one; printf 'last words'; }|15 -
EOF
  done
done

# The budget across time: the error log's logger reads a stand-in for /proc/uptime that the
# test moves on: a burst of 1 MiB, then 97 bytes a second, and after a day without a line
# again 1 MiB at once, never the day's 8 MiB. Lines of 505 bytes; the cap out of the way.
cmd=$(command_of server.errorlog | sed -e "s|/proc/uptime|$run/uptime|g" -e 's/cap=[0-9]*/cap=100000000/')
rm -rf "$run/log"; mkdir -p "$run/log"
budget=$(python3 - "$cmd" "$run/uptime" "$run/log/error.log" <<'PY'
import fcntl, os, re, subprocess, sys, termios, time
cmd, uptime, log = sys.argv[1:4]
def at(t):
    with open(uptime + ".new", "w") as f:
        f.write("%d.42 7.00\n" % t)
    os.replace(uptime + ".new", uptime)
at(1000)
p = subprocess.Popen(["sh", "-c", cmd], stdin=subprocess.PIPE)
def feed(tag, n):
    # The lines, then a short one: once the pipe is empty again the shell has read the
    # last full line and taken its time, so a later move of the clock cannot reach it.
    p.stdin.write(b"".join(b"%s%04d %s\n" % (tag, i, b"x" * 498) for i in range(n)) + b"sync\n")
    p.stdin.flush()
    buf = bytearray(4)
    for _ in range(3000):
        fcntl.ioctl(p.stdin.fileno(), termios.FIONREAD, buf)
        if int.from_bytes(buf, sys.byteorder) == 0:
            return
        time.sleep(0.01)
    sys.exit("the logger did not read its input")
feed(b"A", 2500)
at(1100)
feed(b"B", 300)
at(1100 + 86400)
feed(b"C", 2500)
p.stdin.close()
p.wait()
text = open(log, "rb").read().decode()
count = lambda tag: len(re.findall(r"^%s[0-9]{4} " % tag, text, re.M))
dropped = len(re.findall(r"^capped log: [0-9]+ lines dropped$", text, re.M))
print(count("A"), count("B"), count("C"), dropped)
PY
)
set -- $budget
check "the budget: 1 MiB at once (2076 lines), exactly" 2076 "${1:-none}"
check "the budget: 100 s later, 97 bytes a second (17 to 19 lines)" yes \
  "$( [ "${2:-0}" -ge 17 ] && [ "${2:-0}" -le 19 ] && echo yes || echo "${2:-none} lines")"
check "the budget: a day later, 1 MiB at once again and no more (2070 to 2076 lines)" yes \
  "$( [ "${3:-0}" -ge 2070 ] && [ "${3:-0}" -le 2076 ] && echo yes || echo "${3:-none} lines")"
check "the budget: each gap of dropped lines counted in a line of its own" 2 "${4:-none}"

[ "$failures" -eq 0 ] || { echo "logger: $failures failed"; exit 1; }
echo "logger: ok"
