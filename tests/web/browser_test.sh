#!/bin/sh
# The page in headless Chromium (web-tests/page.test.js, playwright-core) against the demo's
# set-up: lighttpd, the programs and agent_sim. Run inside tests/isolate.sh.
# usage: browser_test.sh accepted|refused BIN_DIR AGENT RUN_DIR SCREENSHOT_DIR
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

case "$scenario" in
  accepted) reply=ack ;;
  refused) reply=nak ;;
  *) echo "browser_test: unknown scenario $scenario" >&2; exit 2 ;;
esac
. "$here/run_dir.sh"
place_run "$4"
# The agent answers after 300 ms, so the page's busy state can be seen.
run_kept "$top/scripts/web-stack.sh" --bin "$bin" --agent "$agent" --dir "$run" \
  --agent-arg --divisor --agent-arg 10 --agent-arg --reply --agent-arg "$reply" \
  --agent-arg --delay-ms --agent-arg 300 \
  -- node "$top/web-tests/page.test.js" "$scenario" "$shots"
