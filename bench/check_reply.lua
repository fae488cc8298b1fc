-- SPDX-License-Identifier: Apache-2.0
-- SPDX-FileCopyrightText: 2026 tempcomp maintainers

-- wrk script: counts replies that are 200 and hold $BENCH_EXPECT in their body, and
-- prints "replies good N bad M" at the end (summed over wrk's threads).
local expect = os.getenv("BENCH_EXPECT") or ""
local threads = {}

function setup(thread) table.insert(threads, thread) end

function init(args) good = 0; bad = 0 end

function response(status, headers, body)
  if status == 200 and body:find(expect, 1, true) then good = good + 1 else bad = bad + 1 end
end

function done(summary, latency, requests)
  local g, b = 0, 0
  for _, t in ipairs(threads) do g = g + t:get("good"); b = b + t:get("bad") end
  io.write(string.format("replies good %d bad %d\n", g, b))
end
