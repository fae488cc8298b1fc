#!/bin/sh
# The page in headless Chromium (web-tests/page.test.js, playwright-core) against the demo's
# set-up: lighttpd, the programs and agent_sim. Run inside tests/isolate.sh.
# usage: browser_test.sh accepted|refused|stopped|locked|settings BIN_DIR AGENT RUN_DIR SCREENSHOT_DIR
# settings: the page with a settings.json made as an integrator makes it
# (deploy/page-settings.cmake), beside the page in the standalone server.

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

# --help and an unknown option are answered before anything runs.
case "${1:-}" in
  -h|--help) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 0 ;;
  -*) echo "browser_test.sh: unknown option '$1' (--help)" >&2; exit 2 ;;
esac

set -u
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
scenario=$1 bin=$2 agent=$3 shots=$5

if [ ! -d "$top/web-tests/node_modules/playwright-core" ] || [ ! -d "$top/web-tests/node_modules/axe-core" ] ||
   ! command -v node >/dev/null ||
   { [ -z "${CHROMIUM:-}" ] && ! command -v chromium >/dev/null; }; then
  echo "browser test needs node, chromium and web-tests/node_modules: run scripts/install-deps.sh web" >&2
  exit 1
fi

extra=""
case "$scenario" in
  accepted|stopped|settings) reply=ack ;;
  refused) reply=nak ;;
  # Held longer than the setting program waits for it (15 s).
  locked) reply=ack extra="--agent-arg --hold-lock-ms --agent-arg 17000" ;;
  *) echo "browser_test: unknown scenario $scenario" >&2; exit 2 ;;
esac
. "$here/run_dir.sh"
place_run "$4"
# The agent starts with 25 (2.5 at divisor 10).
printf 'temp_comp=25\ntemp_comp_scaled=250\ntemp_comp_divisor=10\n' >"$run/agent_sim.conf"
settings=""
if [ "$scenario" = settings ]; then
  settings=$run/settings.json
  cmake -DTEMPCOMP_PAGE_DEVICE_NAME="Monitor \"7\" <b>" -DTEMPCOMP_PAGE_LABEL="Air offset" -DTEMPCOMP_PAGE_UNIT="°C" \
    -DTEMPCOMP_PAGE_MIN=-500 -DTEMPCOMP_PAGE_MAX=500 -DTEMPCOMP_PAGE_READING=divided \
    -DOUT="$settings" -P "$top/deploy/page-settings.cmake" || exit 1
fi
# The agent answers after 300 ms, so the page's busy state can be seen.
# shellcheck disable=SC2086
TEMPCOMP_BIN=$bin; export TEMPCOMP_BIN
run_kept "$top/tests/web/web-stack.sh" --bin "$bin" --agent "$agent" --dir "$run" \
  --agent-arg --divisor --agent-arg 10 --agent-arg --reply --agent-arg "$reply" \
  --agent-arg --delay-ms --agent-arg 300 $extra \
  -- sh -c '[ -z "$1" ] || cp "$1" "$TEMPCOMP_RUN_DIR/www/settings.json" || exit 1; shift; exec node "$@"' sh \
  "$settings" "$top/web-tests/page.test.js" "$scenario" "$shots"
