#!/usr/bin/env python3
# tty_run.py PROMPT LINE COMMAND...: runs COMMAND with a terminal (a pty) as its standard
# input, output and error, as an administrator at the console would. Once PROMPT has been
# written and the terminal's echo is off, types LINE and Enter. Prints everything the
# terminal showed, then "echo-off-before-typing=yes|no" and "echo-after=on|off" (the
# terminal's echo once COMMAND is done); exits with COMMAND's status.
#
# The echo is read from the terminal itself: what the command hides is what the screen
# would not show. The wait for echo off is bounded: a command that never turns it off is
# typed to anyway, so its echo shows in the output.

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

import os
import pty
import select
import sys
import termios
import time


def echo_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def main():
    prompt, line, command = sys.argv[1].encode(), sys.argv[2].encode(), sys.argv[3:]
    master, slave = pty.openpty()
    pid = os.fork()
    if pid == 0:
        os.close(master)
        os.setsid()
        for fd in (0, 1, 2):
            os.dup2(slave, fd)
        if slave > 2:
            os.close(slave)
        os.execvp(command[0], command)
    os.close(slave)
    shown = b""
    typed = False
    echo_off_first = False
    echo_after = None
    deadline = time.monotonic() + 30
    echo_wait_end = None
    status = None
    while time.monotonic() < deadline:
        if not typed and prompt in shown:
            # The prompt comes before the echo goes off: wait for that, at most 5 s.
            if echo_wait_end is None:
                echo_wait_end = time.monotonic() + 5
            if not echo_on(master) or time.monotonic() > echo_wait_end:
                echo_off_first = not echo_on(master)
                os.write(master, line + b"\r")
                typed = True
        ready, _, _ = select.select([master], [], [], 0.02)
        if ready:
            try:
                data = os.read(master, 4096)
            except OSError:  # the last holder of the terminal closed it
                data = b""
            if not data:
                break
            shown += data
        if status is None:
            done, st = os.waitpid(pid, os.WNOHANG)
            if done:
                status = st
                # The terminal as the command left it (still open here).
                echo_after = echo_on(master)
    if status is None:
        if time.monotonic() >= deadline:
            os.kill(pid, 9)
            sys.stdout.write("tty_run: timed out\n")
        _, status = os.waitpid(pid, 0)
    if echo_after is None:
        echo_after = echo_on(master)
    sys.stdout.write(shown.decode("utf-8", "replace").replace("\r", ""))
    sys.stdout.write("\necho-off-before-typing=%s\necho-after=%s\n"
                     % ("yes" if echo_off_first else "no", "on" if echo_after else "off"))
    sys.exit(os.waitstatus_to_exitcode(status))


main()
