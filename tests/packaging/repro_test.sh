#!/bin/sh
# Reproducible packages: scripts/package.sh ARCH in a second folder (another path, another
# depth, a later time, umask 002) gives the same bytes as the package in DEB_DIR. On a difference,
# diffoscope's report says where. The programs name neither build folder.
# usage: repro_test.sh native|arm DEB_DIR WORK_DIR

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "repro_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
variant=$1 first_dir=$2 work=$3
top=$(cd "$(dirname "$0")/../.." && pwd)
first=$(ls "$first_dir"/tempcomp_*.deb 2>/dev/null)
[ -f "$first" ] || { echo "FAIL: no package in $first_dir"; exit 1; }
rm -rf "$work"
mkdir -p "$work/another/folder"
# Under another umask too: the package's modes are its own.
second=$(umask 002; sh "$top/scripts/package.sh" "--$variant" --out-dir "$work/another/folder" 2>"$work/package.log") ||
  { tail -n 30 "$work/package.log"; echo "FAIL: second package build"; exit 1; }
echo "first:  $first"
echo "second: $second"
if ! cmp "$first" "$second"; then
  if command -v diffoscope >/dev/null; then
    diffoscope --text - --max-report-size 200000 "$first" "$second"
  else
    echo "(no diffoscope: scripts/install-deps.sh package)"
  fi
  echo "FAIL: the two packages differ"
  exit 1
fi
# Neither build's folder in what is shipped (a path that leaked in would change the bytes
# with the folder, so this is the same fault seen from inside).
dpkg-deb -x "$second" "$work/root"
for d in "$(dirname "$first")" "$(dirname "$second")" "$top"; do
  if grep -rlaF "$d" "$work/root" >"$work/leak"; then
    echo "FAIL: the package names the build path $d: $(tr '\n' ' ' <"$work/leak")"; exit 1
  fi
done
echo "repro: ok ($(wc -c <"$second") bytes, identical)"
