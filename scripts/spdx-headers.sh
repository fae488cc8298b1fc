#!/bin/sh
# usage: scripts/spdx-headers.sh   (then: reuse lint)
# Puts the licence and copyright tags (REUSE) into every tracked file that can hold a
# comment and has none yet; data files are covered by .reuse/dep5 instead. Safe to rerun:
# a file that has the tags is left as it is.
#
# Options:
#   -h, --help  this text
#
# Exit status: 0 done; 1 a file could not be written; 2 a bad argument.

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers
set -eu
case "${1:-}" in
  '') ;;
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "spdx-headers.sh: unknown option '$1' (it takes none; --help)" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
# (split, so that REUSE does not read these lines as this file's own tags)
lic="SPDX-License-Identifier"": Apache-2.0"
own="SPDX-FileCopyrightText"": 2026 tempcomp maintainers"

git ls-files | while IFS= read -r f; do
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  case "$f" in
    LICENSE|LICENSES/*|.reuse/*|fuzz/seeds/*|*.json|packaging/changelog|packaging/copyright|deploy/buildroot/external.desc) continue ;;
  esac
  ! grep -q 'SPDX-License-Identifier[:]' "$f" || continue
  case "$f" in
    *.cc|*.cc.in|*.h|*.c|*.js) open="// " close="" ;;
    *.css) open="/* " close=" */" ;;
    *.md|*.html) open="<!-- " close=" -->" ;;
    *.8) open='.\" ' close="" ;;
    *.lua) open="-- " close="" ;;
    *) open="# " close="" ;;   # shell, CMake, make, Kconfig, lighttpd, nft, BitBake, ...
  esac
  tags="$open$lic$close
$open$own$close"
  tmp=$f.spdx-tmp
  first=$(head -n 1 "$f")
  case "$first" in
    '#!'*)
      # After the leading comment (a script's usage text, which --help may print by line
      # numbers), a blank line before the tags so they stay out of it.
      awk -v tags="$tags" '
        NR == 1 { print; next }
        !done && !/^#/ { print ""; print tags; if ($0 != "") print ""; done = 1 }
        { print }
        END { if (!done) { print ""; print tags } }' "$f" >"$tmp" ;;
    '<!DOCTYPE'*|'<!doctype'*)
      { echo "$first"; echo "$tags"; tail -n +2 "$f"; } >"$tmp" ;;
    *)
      # A blank line between the tags and what follows (none in a manual page: roff
      # would print it).
      { echo "$tags"; case "$f" in *.8) ;; *) [ -z "$first" ] || echo ;; esac; cat "$f"; } >"$tmp" ;;
  esac
  chmod --reference="$f" "$tmp"
  mv "$tmp" "$f"
  echo "tagged $f"
done
