#!/bin/sh
# usage: fuzz/run.sh SUMMARY FUZZER ARGS...
# Runs one libFuzzer target with ARGS, keeps its whole output in SUMMARY.log and writes one
# line to SUMMARY: executions, time and outcome. ctest shows nothing of a passing test,
# so scripts/test.sh prints these lines after the fuzz build's tests.
#
# Options:
#   -h, --help  this text
#
# Exit status: the fuzzer's (0 no finding); 2 a bad argument.

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

set -u
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*|'') echo "fuzz/run.sh: usage: fuzz/run.sh SUMMARY FUZZER ARGS... (--help)" >&2; exit 2 ;;
esac
summary=$1; shift
name=$(basename "$1")
rm -f "$summary"
"$@" >"$summary.log" 2>&1
rc=$?
execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$summary.log" | tail -n 1)
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$summary.log" | tail -n 1)
secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$summary.log" | tail -n 1)
if [ "$rc" -eq 0 ]; then
  line="fuzz $name: ${execs:-?} executions in ${secs:-?} s (${rate:-?}/s), no finding"
else
  line="fuzz $name: FAILED (exit $rc) after ${execs:-?} executions; output in $summary.log"
  tail -n 60 "$summary.log"
fi
echo "$line"
echo "$line" >"$summary"
exit "$rc"
