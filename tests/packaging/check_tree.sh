# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# Run on its own (not sourced), it refuses before doing anything.
case "${0##*/}" in check_tree.sh) echo "check_tree.sh: a fragment of the tests, sourced by the packaging tests; not a command" >&2; exit 2 ;; esac

# Checks of a staged installation, sourced by the packaging tests.
# check_tree STAGE PREFIX SYSCONFDIR LOCALSTATEDIR CGI_DIR WWW_DIR SBINDIR [USERS_FILE LOG_DIR [CERT KEY]]
#   The folders are the ones the device sees (absolute); STAGE is where DESTDIR put them.
#   USERS_FILE and LOG_DIR default to SYSCONFDIR/tempcomp/users and LOCALSTATEDIR/log/tempcomp,
#   CERT and KEY to SYSCONFDIR/tempcomp/tls/cert.pem and key.pem.
#   Adds to $failures (a count) and prints one line per fault. With $expect_version set, the
#   installed version file, the programs' version string and `tempcomp-web-setup --version`
#   must all be that version.

failures=0
fault() { echo "FAIL: $*"; failures=$((failures + 1)); }

# path_tokens FILE: the absolute paths named on the file's lines that are not comments
# (URL paths such as /cgi-bin/ too; a scheme's "//" is left out).
path_tokens() {
  grep -v '^[[:space:]]*#' "$1" |
    grep -oE '(^|[^A-Za-z0-9_.:/@-])/[A-Za-z0-9_.+-][A-Za-z0-9_.+/-]*' |
    sed -E 's|^[^/]||'
}

check_tree() {
  stage=$1 prefix=$2 sysconf=$3 state=$4 cgi=$5 www=$6 sbin=$7
  users=${8:-$sysconf/tempcomp/users} logs=${9:-$state/log/tempcomp}
  cert=${10:-$sysconf/tempcomp/tls/cert.pem} key=${11:-$sysconf/tempcomp/tls/key.pem}
  conf=$sysconf/tempcomp/lighttpd.conf
  snippet=$sysconf/lighttpd/conf-available/50-tempcomp.conf
  setup=$sbin/tempcomp-web-setup

  for f in "$cgi/tempcomp_get" "$cgi/tempcomp_set" "$setup"; do
    [ -f "$stage$f" ] && [ -x "$stage$f" ] || fault "no executable $f"
  done
  for f in "$www/index.html" "$www/app.js" "$www/style.css" "$www/status-401.html" "$conf" "$snippet"; do
    [ -f "$stage$f" ] || fault "no file $f"
  done

  # Nothing outside the folders the install was given (no <prefix>/etc, <prefix>/var, ...).
  (cd "$stage" && find . ! -type d | sed 's|^\.||') | while IFS= read -r f; do
    case "$f" in
      "$cgi"/*|"$www"/*|"$sysconf"/tempcomp/*|"$sysconf"/lighttpd/*|"$sbin"/*|"$prefix"/share/doc/*|"$prefix"/share/man/*) ;;
      "$prefix"/share/tempcomp/VERSION) ;;
      "$prefix"/libexec/tempcomp/*|"$prefix"/lib/systemd/system/*|"$prefix"/lib/tmpfiles.d/*|"$sysconf"/init.d/*) ;;   # services
      *) echo "FAIL: $f installed outside the expected folders" ;;
    esac
  done >"$stage.outside"
  if [ -s "$stage.outside" ]; then
    cat "$stage.outside"
    failures=$((failures + $(wc -l <"$stage.outside")))
  fi

  if [ -n "${expect_version:-}" ]; then
    v=$(cat "$stage$prefix/share/tempcomp/VERSION" 2>/dev/null)
    [ "$v" = "$expect_version" ] || fault "$prefix/share/tempcomp/VERSION holds '$v', not $expect_version"
    for p in tempcomp_get tempcomp_set; do
      [ ! -f "$stage$cgi/$p" ] || grep -aqF "tempcomp version $expect_version" "$stage$cgi/$p" ||
        fault "$p carries no 'tempcomp version $expect_version'"
    done
    v=$(sh "$stage$setup" --version 2>&1)
    [ "$v" = "tempcomp-web-setup $expect_version" ] || fault "tempcomp-web-setup --version: '$v'"
  fi

  # The paths the configuration names: whole, and the ones the device sees.
  for f in "$conf" "$snippet" "$setup"; do
    [ -f "$stage$f" ] || continue
    path_tokens "$stage$f" >"$stage.tokens"
    bad=$(grep -E '//' "$stage.tokens" | sort -u | tr '\n' ' ')
    [ -z "$bad" ] || fault "$f names paths with //: $bad"
    if [ "$sysconf" != "$prefix/etc" ]; then
      bad=$(grep -E "^$prefix/(etc|var)(/|\$)" "$stage.tokens" | sort -u | tr '\n' ' ')
      [ -z "$bad" ] || fault "$f names $prefix/etc or $prefix/var: $bad"
    fi
  done
  # has FILE PATH: FILE names PATH (exactly, or as a folder of what it names).
  has() {
    path_tokens "$stage$1" | grep -qE "^$2(/|\$)" || fault "$1 does not name $2"
  }
  if [ -f "$stage$snippet" ]; then
    has "$snippet" "$cgi"
    has "$snippet" "$www"
    has "$snippet" "$users"
  fi
  if [ -f "$stage$conf" ]; then
    has "$conf" "$snippet"   # the standalone server includes the snippet
    has "$conf" "$logs"
    has "$conf" "$cert"
    has "$conf" "$key"
  fi
  if [ -f "$stage$setup" ]; then
    has "$setup" "$users"
    has "$setup" "$logs"
    has "$setup" "$key"
  fi
}
