#!/bin/sh
# cmake --install BUILD --component agent_sim stages agent_sim alone, in the prefix's bin/,
# and the staged daemon runs; the plain install's tree (no agent_sim in it) is the
# packaging.paths.* tests'.
# usage: install_component_test.sh CMAKE BUILD_DIR WORK_DIR

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*|'') echo "install_component_test.sh: usage: install_component_test.sh CMAKE BUILD_DIR WORK_DIR (--help)" >&2; exit 2 ;;
esac

set -u
cmake=$1 build=$2 work=$3
rm -rf "$work" && mkdir -p "$work" || exit 1
DESTDIR=$work/stage "$cmake" --install "$build" --component agent_sim --prefix /opt/tc >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "FAIL: the install"; exit 1; }
got=$(cd "$work/stage" 2>/dev/null && find . ! -type d | sort)
[ "$got" = "./opt/tc/bin/agent_sim" ] || { echo "FAIL: staged '$(echo "$got" | tr '\n' ' ')', not ./opt/tc/bin/agent_sim alone"; exit 1; }
"$work/stage/opt/tc/bin/agent_sim" --help | grep -q '^usage: agent_sim ' || { echo "FAIL: the staged agent_sim does not run"; exit 1; }
echo "ok   agent_sim alone, in bin/, and it runs"
