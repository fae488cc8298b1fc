#!/bin/sh
# Configure refuses the settings that cannot work on the device, each with its reason, and
# takes the edge values that can. One scratch build folder, configured once per case with
# every checked setting given (so no case inherits another's cached value).
# usage: configure_test.sh SOURCE_DIR WORK_DIR

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "configure_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
src=$1 work=$2
rm -rf "$work"; mkdir -p "$work"
failures=0
# http https user group | expected: "ok" or a fixed string of the error
while IFS='|' read -r http https user group want; do
  out=$(cmake -S "$src" -B "$work/build" -DBUILD_TESTING=OFF -DTEMPCOMP_HTTP_PORT="$http" \
        -DTEMPCOMP_HTTPS_PORT="$https" -DTEMPCOMP_HTTP_USER="$user" -DTEMPCOMP_HTTP_GROUP="$group" 2>&1)
  rc=$?
  case "$want" in
    ok) [ "$rc" -eq 0 ] && got=ok || got="refused: $(printf '%s\n' "$out" | grep -A2 'CMake Error' | tr '\n' ' ')" ;;
    # CMake wraps long messages: compared as one line.
    *) if [ "$rc" -ne 0 ] && printf '%s\n' "$out" | sed 's/^ *//' | tr '\n' ' ' | grep -qF -- "$want"; then got=$want
       else got="status $rc, no '$want'"; fi ;;
  esac
  if [ "$got" = "$want" ]; then echo "ok   $http $https '$user' '$group': $want"
  else echo "FAIL $http $https '$user' '$group': expected $want, got $got"; failures=$((failures + 1)); fi
done <<'CASES'
1|65535|www-data|www-data|ok
80|443|_lighttpd|daemon$|ok
8080|70000|www-data|www-data|TEMPCOMP_HTTPS_PORT: '70000' is not a TCP port
0|8443|www-data|www-data|TEMPCOMP_HTTP_PORT: '0' is not a TCP port
80x|8443|www-data|www-data|TEMPCOMP_HTTP_PORT: '80x' is not a TCP port
-1|8443|www-data|www-data|TEMPCOMP_HTTP_PORT: '-1' is not a TCP port
8443|8443|www-data|www-data|TEMPCOMP_HTTP_PORT and TEMPCOMP_HTTPS_PORT are both 8443
8080|8443|www data|www-data|TEMPCOMP_HTTP_USER: 'www data' cannot be a user or group name
8080|8443|www-data|-staff|TEMPCOMP_HTTP_GROUP: '-staff' cannot be a user or group name
8080|8443|123|www-data|TEMPCOMP_HTTP_USER: '123' cannot be a user or group name
8080|8443|a23456789012345678901234567890123|www-data|cannot be a user or group name
CASES
[ "$failures" -eq 0 ] || { echo "configure: $failures failed"; exit 1; }
echo "configure: ok"
