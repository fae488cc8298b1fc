#!/usr/bin/env python3
"""deploy/page-settings.cmake across the range of what an integrator can give it: each text
setting with backslashes, quotes, a semicolon, markup, shell and CMake syntax and non-ASCII
comes back from settings.json as the very same string; line breaks and tabs are refused;
the whole numbers at both ends of their range are kept, one past either end and anything
not a whole number refused. Writes only under WORK_DIR.

usage: page_settings_test.py SOURCE_DIR WORK_DIR
"""

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

import json
import os
import subprocess
import sys

src, work = sys.argv[1], sys.argv[2]
os.makedirs(work, exist_ok=True)
script = os.path.join(src, "deploy", "page-settings.cmake")
cmake = os.environ.get("CMAKE", "cmake")
failures = 0


def run(settings):
    """settings.json for SETTINGS (name: value), or None when CMake refuses them."""
    out = os.path.join(work, "settings.json")
    if os.path.exists(out):
        os.remove(out)
    args = [cmake] + ["-D%s=%s" % kv for kv in settings.items()] + ["-DOUT=" + out, "-P", script]
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        return None
    with open(out, encoding="utf-8") as f:
        text = f.read()
    try:
        return json.loads(text)
    except ValueError as e:
        return {"unreadable": "%s: %s" % (e, text)}


def check(what, want, got):
    global failures
    if want == got:
        print("ok   %s" % what)
    else:
        print("FAIL %s\n    expected: %r\n    got:      %r" % (what, want, got))
        failures += 1


TEXTS = [
    "back\\slash and a trailing one\\",
    'say "hi"',
    "a;b;;c",
    "it's <b>bold</b> & </script>",
    "$(id) `id` ${HOME} $HOME @VAR@",
    "°C µs Ω 温度 🌡",
    "  leading spaces kept",
    "#not a comment",
]
for key, setting in (("device", "TEMPCOMP_PAGE_DEVICE_NAME"), ("label", "TEMPCOMP_PAGE_LABEL"),
                     ("unit", "TEMPCOMP_PAGE_UNIT")):
    for text in TEXTS:
        got = run({setting: text})
        check("%s %r: the same string back" % (setting, text), text, got and got.get(key))
    for text in ("two\nlines", "a\ttab", "a\rreturn"):
        check("%s %r: refused" % (setting, text), None, run({setting: text}))

# min and max: whole raw values within what the device keeps (value x 100 in 32 bits).
for text, want in (("-21474836", -21474836), ("21474836", 21474836), ("0", 0), ("-7", -7),
                   ("21474837", None), ("-21474837", None), ("1.5", None), ("01", None),
                   ("1e3", None), ("", "absent"), (" 5", None), ("5;6", None)):
    for key, setting in (("min", "TEMPCOMP_PAGE_MIN"), ("max", "TEMPCOMP_PAGE_MAX")):
        got = run({setting: text})
        got = None if got is None else got.get(key, "absent")
        check("%s=%r" % (setting, text), want, got)
check("min above max: refused", None, run({"TEMPCOMP_PAGE_MIN": "5", "TEMPCOMP_PAGE_MAX": "4"}))
check("every setting at once: all of them, nothing else",
      {"device": "D;1", "label": "L\\", "unit": "\"u\"", "min": -1, "max": 1, "reading": "divided"},
      run({"TEMPCOMP_PAGE_DEVICE_NAME": "D;1", "TEMPCOMP_PAGE_LABEL": "L\\", "TEMPCOMP_PAGE_UNIT": '"u"',
           "TEMPCOMP_PAGE_MIN": "-1", "TEMPCOMP_PAGE_MAX": "1", "TEMPCOMP_PAGE_READING": "divided"}))
check("no settings: an empty object", {}, run({}))
for text, want in (("value", "value"), ("divided", "divided"), ("Divided", None), ("value;x", None)):
    got = run({"TEMPCOMP_PAGE_READING": text})
    check("TEMPCOMP_PAGE_READING=%r" % text, want, None if got is None else got.get("reading"))

print("page settings: %s" % ("ok" if failures == 0 else "%d failed" % failures))
sys.exit(1 if failures else 0)
