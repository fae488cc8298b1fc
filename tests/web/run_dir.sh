# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# Run on its own (not sourced), it refuses before doing anything.
case "${0##*/}" in run_dir.sh) echo "run_dir.sh: a fragment of the tests, sourced by the web tests; not a command" >&2; exit 2 ;; esac

# Sourced by the web tests. Where a test's run folder lives while its server runs.
#
# lighttpd and the programs run as the server user (www-data, when the suite runs as the
# real root), and that user must reach the run folder: its logs, the programs' folder, the
# page, the certificate and key, the users file. The build tree may lie under a folder it
# cannot traverse (root's 0700 home, a mktemp -d folder), and the user's folders' modes are
# theirs. So the run folder is made under a fresh temporary folder in /tmp that the server
# user may traverse (but not list), and copied back into the build tree when the test ends,
# for the logs.
#
# place_run BUILD_RUN: sets run and removes the copy of an earlier run.
# run_kept COMMAND...: runs COMMAND, then copies the run folder to BUILD_RUN and removes
# the temporary folder; exits with COMMAND's status.

place_run() {
  build_run=$1
  rm -rf "$build_run"
  mkdir -p "$build_run" || exit 1
  build_run=$(cd "$build_run" && pwd)
  # /tmp, not TMPDIR: a private TMPDIR is just what the server user cannot reach.
  run_tmp=$(mktemp -d /tmp/tempcomp-web.XXXXXX) || exit 1
  trap 'keep_run' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  chmod 711 "$run_tmp"
  run=$run_tmp/run
  mkdir "$run" && chmod 755 "$run" || exit 1
}

keep_run() {
  [ -n "${run_tmp:-}" ] || return 0
  # -L: the run folder's links to its logs become the logs.
  cp -RL "$run/." "$build_run/" 2>/dev/null
  rm -rf "$run_tmp"
  run_tmp=""
}

run_kept() {
  "$@"
  rc=$?
  keep_run
  exit "$rc"
}
