#!/usr/bin/python3

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

"""Expands a BitBake value (read from standard input, as bb_value prints it) the way BitBake
does for the variables given: ${NAME} references and ${@...} inline Python, with d.getVar
and bb.utils.contains. A reference to a variable not given is an error (exit 2), so that a
recipe's new dependency on the configuration is seen, not read as empty.

usage: bb_expand.py NAME=VALUE... <VALUE
"""
import os
import sys

given = dict(a.split("=", 1) for a in sys.argv[1:])


class Unknown(Exception):
    pass


class Data:
    def getVar(self, name, expand=True):
        if name not in given:
            raise Unknown(name)
        return given[name]


class Utils:
    @staticmethod
    def contains(var, checkvalues, truevalue, falsevalue, d):
        have = set((d.getVar(var) or "").split())
        want = set(checkvalues.split() if isinstance(checkvalues, str) else checkvalues)
        return truevalue if want <= have else falsevalue


class BB:
    utils = Utils


def close(s, start):
    """Index of the } that closes the ${ at start (quotes and nested braces skipped)."""
    depth, quote, i = 0, None, start + 2
    while i < len(s):
        c = s[i]
        if quote:
            quote = None if c == quote else quote
        elif c in "'\"":
            quote = c
        elif c == "{":
            depth += 1
        elif c == "}":
            if depth == 0:
                return i
            depth -= 1
        i += 1
    raise SyntaxError("unclosed ${ in " + s)


def expand(s):
    while "${" in s:
        start = s.rindex("${")   # innermost first
        end = close(s, start)
        body = s[start + 2:end]
        if body.startswith("@"):
            value = str(eval(body[1:], {"d": Data(), "bb": BB, "os": os}))
        else:
            value = Data().getVar(body)
        s = s[:start] + value + s[end + 1:]
    return s


try:
    print(" ".join(expand(sys.stdin.read()).split()))
except Unknown as e:
    print(f"bb_expand.py: the value refers to {e.args[0]}, which is not given", file=sys.stderr)
    sys.exit(2)
