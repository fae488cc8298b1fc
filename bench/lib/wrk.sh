# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# Run on its own (not sourced), it refuses before doing anything.
case "${0##*/}" in wrk.sh) echo "wrk.sh: a fragment of the bench, sourced by bench/run.sh; not a command" >&2; exit 2 ;; esac

# wrk helpers of the bench, sourced by bench/run.sh and bench/lib/https_rows.sh.
# Needs: $slice (seconds per wrk run), $slices (runs per row).

# TCP connections opened in this network namespace so far (wrk's connects; nothing else
# opens TCP connections here during a wrk run).
tcp_opens() { awk '$1 == "Tcp:" { if (seen) { print $6; exit } seen = 1 }' /proc/net/snmp; }

# wrk_run LOG URL EXPECT [WRK ARG]...: one wrk run of $slice seconds with 8 connections;
# prints "req/s good bad errors connections" where errors are socket errors and non-2xx
# answers, and connections the TCP connections wrk opened.
wrk_run() {
  log=$1 target=$2 expect=$3; shift 3
  opens=$(tcp_opens)
  BENCH_EXPECT=$expect wrk -t 4 -c 8 -d "${slice}s" --timeout 10s -s "$bench_dir/check_reply.lua" \
    "$@" "$target" >"$log" 2>&1 || :
  opens=$(($(tcp_opens) - opens))
  rps=$(awk '/^Requests\/sec:/ { print $2 }' "$log")
  good=$(awk '/^replies good/ { print $3 }' "$log"); bad=$(awk '/^replies good/ { print $5 }' "$log")
  errs=$(awk '/Socket errors:/ { gsub(",", ""); s += $4 + $6 + $8 + $10 } /Non-2xx/ { s += $NF }
              END { print s + 0 }' "$log")
  echo "${rps:-0} ${good:-0} ${bad:-0} $errs $opens"
}

# total FILE: "req/s good bad errors connections": the mean rate of the slices, the sums.
total() {
  awk -v n="$slices" '{ r += $1; g += $2; x += $3; e += $4; c += $5 }
                      END { printf "%.1f %d %d %d %d", r / n, g, x, e, c }' "$1"
}

# per_reply CONNECTIONS GOOD BAD: connections opened per reply
per_reply() { awk -v c="$1" -v g="$2" -v b="$3" 'BEGIN { if (g + b > 0) printf "%.3f", c / (g + b); else print "-" }'; }
