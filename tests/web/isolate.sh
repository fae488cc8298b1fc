#!/bin/sh
# Like tests/isolate.sh (fresh IPC and network namespaces, loopback up), for the web tests,
# where lighttpd hands the programs to an unprivileged user. The real root gets no user
# namespace: one made with --map-root-user maps uid 0 alone, so switching to www-data would
# fail. Anyone else keeps --map-root-user and runs everything as themselves.
# usage: tests/web/isolate.sh COMMAND [ARG]...

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "isolate.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
# nft and the like are in sbin, which a normal user's PATH often lacks.
PATH=$PATH:/usr/sbin:/sbin
export PATH
if [ "$(id -u)" -eq 0 ] && [ "$(awk '{print $1, $2, $3}' /proc/self/uid_map)" = "0 0 4294967295" ]; then
  exec unshare --ipc --net sh -c 'ip link set lo up && exec "$@"' isolate "$@"
fi
exec unshare --map-root-user --ipc --net sh -c 'ip link set lo up && exec "$@"' isolate "$@"
