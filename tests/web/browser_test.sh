#!/bin/sh
# The page in headless Chromium (web-tests/page.test.js, playwright-core) against the demo's
# set-up: lighttpd, the programs and agent_sim. Run inside tests/isolate.sh.
# usage: browser_test.sh accepted|refused|stopped|locked|settings|operators|firewalled BIN_DIR AGENT RUN_DIR SCREENSHOT_DIR
# settings: the page with a settings.json made as an integrator makes it
# (deploy/page-settings.cmake), beside the page in the standalone server.
# firewalled: accepted, with deploy/tempcomp.nft.in loaded for the server's ports: the
# browser's connections stay within what the rule allows a client.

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
  accepted|stopped|settings|operators|firewalled) reply=ack ;;
  refused) reply=nak ;;
  # Held longer than the setting program waits for it (15 s).
  locked) reply=ack extra="--agent-arg --hold-lock-ms --agent-arg 17000" ;;
  *) echo "browser_test: unknown scenario $scenario" >&2; exit 2 ;;
esac
. "$here/run_dir.sh"
place_run "$4"
# The agent starts with 25 (2.5 at divisor 10).
printf 'temp_comp=25\ntemp_comp_scaled=250\ntemp_comp_divisor=10\n' >"$run/agent_sim.conf"
settings="" rule=""
if [ "$scenario" = firewalled ]; then
  rule=$top/deploy/tempcomp.nft.in scenario=accepted shots=$shots/firewalled
  mkdir -p "$shots"
fi
if [ "$scenario" = settings ]; then
  settings=$run/settings.json
  # ";", a quote and a backslash in every text: CMake's list separator and JSON's escapes.
  cmake -DTEMPCOMP_PAGE_DEVICE_NAME='Monitor "7" <b>; \x' -DTEMPCOMP_PAGE_LABEL='Air offset; "NTC" \ probe' \
    -DTEMPCOMP_PAGE_UNIT='°C;"\' -DTEMPCOMP_PAGE_MIN=-500 -DTEMPCOMP_PAGE_MAX=500 -DTEMPCOMP_PAGE_READING=divided \
    -DOUT="$settings" -P "$top/deploy/page-settings.cmake" || exit 1
fi
# The agent answers after 300 ms, so the page's busy state can be seen.
# shellcheck disable=SC2086
TEMPCOMP_BIN=$bin; export TEMPCOMP_BIN
run_kept "$top/tests/web/web-stack.sh" --bin "$bin" --agent "$agent" --dir "$run" \
  --agent-arg --divisor --agent-arg 10 --agent-arg --reply --agent-arg "$reply" \
  --agent-arg --delay-ms --agent-arg 300 $extra \
  ${settings:+--settings "$settings"} -- sh -c 'rule=$1
    if [ -n "$rule" ]; then
      hp=${TEMPCOMP_URL#https://*:}; hp=${hp%%/*}; pp=${TEMPCOMP_HTTP_URL#http://*:}; pp=${pp%%/*}
      sed -e "s/@TEMPCOMP_HTTPS_PORT@/$hp/" -e "s/@TEMPCOMP_HTTP_PORT@/$pp/" "$rule" | nft -f - || exit 1
    fi
    shift 1; [ -n "$rule" ] || exec node "$@"
    node "$@" || exit 1
    # The browser went through the rule: it is a seen client there.
    nft list set inet tempcomp seen4 | grep -q "127\.0\.0\.1" && echo "ok   the browser counted by the firewall rule" ||
      { echo "FAIL the firewall rule never saw the browser"; exit 1; }' sh \
  "$rule" "$top/web-tests/page.test.js" "$scenario" "$shots"
