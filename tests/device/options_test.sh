#!/bin/sh
# The device tests' options that only a whole run would show in full, checked where they
# are taken, before anything is built, fetched or booted:
#   device-image.sh --deb, --agent, --previous-deb: a file given that is missing is named
#     and refused (exit 2); run in a user namespace of its own, where it is not root, so
#     that an option not taken ends at its "needs root" skip at once
#   arm-machine.sh --build, --full: the tests --list plans for the builds given (ARM_BUILD
#     and ARM_T64_BUILD, the ARM builds), reliability_test for the first build only or,
#     with --full, for each; TEMPCOMP_MACHINE_TIMEOUT that is no number of seconds refused
# usage: options_test.sh ARM_BUILD ARM_T64_BUILD

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*|'') echo "options_test.sh: usage: options_test.sh ARM_BUILD ARM_T64_BUILD (--help)" >&2; exit 2 ;;
esac

set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
arm=$(cd "$1" && pwd) t64=$(cd "$2" && pwd) || exit 2
failures=0
ok() { echo "ok   $*"; }
bad() { echo "FAIL $*"; failures=$((failures + 1)); }

# device-image.sh OPTION: the missing file given is refused, by name, with exit 2.
for opt in --deb --agent --previous-deb; do
  missing=/nonexistent/tempcomp-options-test$opt
  out=$(timeout 30 unshare --user sh "$top/tests/device/device-image.sh" "$opt" "$missing" 2>&1)
  rc=$?
  if [ "$rc" -eq 2 ] && [ "$out" = "device-image: $opt $missing: no such file" ]; then ok "device-image.sh $opt: a missing file refused"
  else echo "$out" | tail -n 3; bad "device-image.sh $opt: exit $rc, not 2 with '$opt $missing: no such file'"; fi
done

# plan WANT ARGS...: arm-machine.sh --list ARGS; WANT is, per build in the order given, the
# build's name and whether reliability_test is in its plan.
plan() {
  want=$1; shift
  l=$(timeout 60 sh "$top/tests/device/arm-machine.sh" --list "$@" 2>&1) ||
    { echo "$l" | tail -n 3; bad "arm-machine.sh --list $*: failed"; return; }
  got=$(echo "$l" | awk '{ n[$1] += 1; if ($3 == "reliability_test") r[$1] = 1; if (!($1 in seen)) { seen[$1] = 1; order[++k] = $1 } }
    END { for (i = 1; i <= k; i++) printf "%s%s:%s", (i > 1 ? " " : ""), order[i], (order[i] in r) ? "reliability" : "-" }')
  if [ "$got" = "$want" ]; then ok "arm-machine.sh --list $(echo "$*" | sed "s|$t64|T64|g; s|$arm|ARM|g"): $got ($(echo "$l" | wc -l) tests)"
  else bad "arm-machine.sh --list $*: '$got', not '$want'"; fi
}
a=$(basename "$arm") b=$(basename "$t64")
plan "$b:reliability" --build "$t64"
plan "$b:reliability $a:-" --build "$t64" --build "$arm"
plan "$b:reliability $a:reliability" --build "$t64" --build "$arm" --full

out=$(TEMPCOMP_MACHINE_TIMEOUT=soon timeout 30 sh "$top/tests/device/arm-machine.sh" --list --build "$arm" 2>&1)
rc=$?
case "$rc:$out" in
  2:*"TEMPCOMP_MACHINE_TIMEOUT 'soon' is not a number of seconds"*) ok "arm-machine.sh: TEMPCOMP_MACHINE_TIMEOUT=soon refused" ;;
  *) echo "$out" | tail -n 3; bad "arm-machine.sh: TEMPCOMP_MACHINE_TIMEOUT=soon: exit $rc" ;;
esac

[ "$failures" -eq 0 ] || exit 1
echo "device options: ok"
