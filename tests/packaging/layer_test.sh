#!/bin/sh
# Checks deploy/yocto as a layer that `bitbake-layers add-layer` takes: conf/layer.conf
# with the variables the Yocto reference manual names for a layer, its collection's
# BBFILE_PATTERN, BBFILE_PRIORITY and LAYERSERIES_COMPAT, and BBFILES patterns that find
# the layer's recipe (no bitbake here: what can be checked without it).
# usage: layer_test.sh SOURCE_DIR

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "layer_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
layer=$1/deploy/yocto
conf=$layer/conf/layer.conf
. "$(dirname "$0")/bb_value.sh"
failures=0
fault() { echo "FAIL: $*"; failures=$((failures + 1)); }
# The release series a layer can name (LAYERSERIES_CORENAMES of OE-core): the two
# long-term ones, 5.0 and 6.0, and the releases between them.
known="scarthgap styhead walnascar whinlatter wrynose"
lts="scarthgap wrynose"

[ -f "$conf" ] || { echo "FAIL: no $conf"; exit 1; }
grep -qE '^BBPATH \.= ":\$\{LAYERDIR\}"$' "$conf" || fault "layer.conf does not append \${LAYERDIR} to BBPATH"
coll=$(bb_value "$conf" BBFILE_COLLECTIONS | awk '{ print $1 }')
[ -n "$coll" ] || { echo "FAIL: no BBFILE_COLLECTIONS"; exit 1; }
echo "collection: $coll"
grep -qE "^BBFILE_PATTERN_$coll :?= \"\\^\\\$\\{LAYERDIR\\}/\"\$" "$conf" ||
  fault "BBFILE_PATTERN_$coll is not \"^\${LAYERDIR}/\""
prio=$(bb_value "$conf" "BBFILE_PRIORITY_$coll" | tr -d ' ')
case "$prio" in ''|*[!0-9]*) fault "BBFILE_PRIORITY_$coll is not a number: '$prio'" ;; esac
deps=$(bb_value "$conf" "LAYERDEPENDS_$coll")
case " $deps " in *" core "*) ;; *) fault "LAYERDEPENDS_$coll lacks core (lighttpd and openssl are OE-core's)" ;; esac
compat=$(bb_value "$conf" "LAYERSERIES_COMPAT_$coll")
[ -n "$compat" ] || fault "no LAYERSERIES_COMPAT_$coll"
has_lts=0
for s in $compat; do
  case " $known " in *" $s "*) ;; *) fault "LAYERSERIES_COMPAT_$coll names '$s', not one of the series checked here ($known)" ;; esac
  case " $lts " in *" $s "*) has_lts=1 ;; esac
done
[ "$has_lts" -eq 1 ] || fault "LAYERSERIES_COMPAT_$coll names no long-term release ($lts)"
echo "LAYERSERIES_COMPAT:$compat"

# Each recipe of the layer is found by a BBFILES pattern, and every file those patterns
# find is a recipe of ours.
set -f
pats=$(bb_value "$conf" BBFILES | sed "s|\${LAYERDIR}|$layer|g")
set +f
recipes=$(cd "$layer" && find . -name '*.bb' -o -name '*.bbappend' | sed "s|^\\.|$layer|")
[ -n "$recipes" ] || fault "the layer has no recipe"
for r in $recipes; do
  hit=0
  set -f
  for p in $pats; do
    # shellcheck disable=SC2254
    case "$r" in $p) hit=1 ;; esac
  done
  set +f
  [ "$hit" -eq 1 ] || fault "${r#"$layer"/} is in no BBFILES pattern ($pats)"
  case "$r" in "$layer"/recipes-*/*/*) ;; *) fault "${r#"$layer"/} is not under recipes-*/<name>/" ;; esac
  echo "recipe: ${r#"$layer"/}"
done
for p in $pats; do
  case "$p" in "$layer"/*) ;; *) fault "BBFILES pattern outside the layer: $p" ;; esac
done

# The licence: a checksum of the file the recipe names, as the build checks it.
project_lic=$(sed -n 's/^# SPDX[-]License-Identifier: //p' "$1/CMakeLists.txt" | head -n 1)
for r in $recipes; do
  case "$r" in *.bb) ;; *) continue ;; esac
  lic=$(bb_value "$r" LICENSE | tr -d ' ')
  case "$lic" in ''|CLOSED) fault "${r#"$layer"/}: LICENSE is '${lic:-unset}'" ;; esac
  # The project's own licence, as its files declare it (what the image's manifest lists).
  [ "$lic" = "$project_lic" ] || fault "${r#"$layer"/}: LICENSE is '$lic', the project's licence $project_lic"
  for entry in $(bb_value "$r" LIC_FILES_CHKSUM); do
    file=${entry#file://}; file=${file%%;*}
    want=$(echo "$entry" | sed -n 's/.*;md5=\([0-9a-f]*\).*/\1/p')
    got=$(md5sum "$1/$file" 2>/dev/null | cut -d' ' -f1)
    [ -n "$want" ] && [ "$got" = "$want" ] || fault "LIC_FILES_CHKSUM $entry: the file's md5 is ${got:-missing}"
  done
  [ -n "$(bb_value "$r" LIC_FILES_CHKSUM)" ] || fault "${r#"$layer"/}: no LIC_FILES_CHKSUM"
done

[ "$failures" -eq 0 ] || { echo "layer: $failures fault(s)"; exit 1; }
echo "layer: ok"
