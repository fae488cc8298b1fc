#!/bin/sh
# Runs the command in fresh IPC and network namespaces: private SysV keys and a private
# loopback (its own port 4000), so tests run in parallel and never touch the host's.
# Works for root and for unprivileged users (mapped to root inside).

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

exec unshare --map-root-user --ipc --net sh -c 'ip link set lo up && exec "$@"' isolate "$@"
