#!/bin/sh
# Every file of the project carries its licence and copyright (REUSE: the file's own
# SPDX tags, or .reuse/dep5 for data); `reuse lint` over the checkout (git's ignores apply,
# so build trees are left out). Without reuse (scripts/install-deps.sh package) it fails.
# usage: reuse_test.sh SOURCE_DIR

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "reuse_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

command -v reuse >/dev/null || { echo "FAIL: reuse missing (scripts/install-deps.sh package)"; exit 1; }
cd "$1" && reuse lint
