#!/bin/sh
# Runs the command in fresh IPC and network namespaces: private SysV keys and a private
# loopback (its own port 4000), so tests run in parallel and never touch the host's.
# Works for root and for unprivileged users (mapped to root inside).
# usage: tests/isolate.sh COMMAND [ARG]...

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "isolate.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

exec unshare --map-root-user --ipc --net sh -c 'ip link set lo up && exec "$@"' isolate "$@"
