# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# Run on its own (not sourced), it refuses before doing anything.
case "${0##*/}" in bb_value.sh) echo "bb_value.sh: a fragment of the tests, sourced by the packaging tests; not a command" >&2; exit 2 ;; esac

# bb_value FILE NAME: the words a BitBake variable assignment gives (NAME = "...", and +=,
# := and ?=, lines continued with a backslash); a reference to another variable is left
# for the caller. Sourced by the packaging tests.
bb_value() {
  awk -v name="$2" '
    function take(s) { sub(/\\$/, "", s); val = val " " s }
    cont { line = $0; more = (line ~ /\\$/); sub(/"[[:space:]]*$/, "", line); take(line); cont = more; next }
    $1 == name && ($2 == "=" || $2 == "+=" || $2 == ":=" || $2 == "?=") {
      line = $0; sub(/^[^"]*"/, "", line)
      cont = (line ~ /\\$/) && (line !~ /"[[:space:]]*$/)
      sub(/"[[:space:]]*$/, "", line); take(line)
    }
    END { print val }' "$1"
}
