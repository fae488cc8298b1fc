#!/usr/bin/env python3
"""What happens to one name in a folder while a command runs, seen through inotify.

usage: dir_events.py FOLDER NAME COMMAND [ARG...]
Runs COMMAND (its standard input and output are this one's), then prints, space-separated,
the events that named NAME, in order: "deleted" (unlinked or moved away) and "renamed-in"
(a rename put a file there), or "none". Exits with COMMAND's status. A file replaced by
rename(2) shows "renamed-in" alone; one removed first and then put back, "deleted" before it.
"""

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

import ctypes
import os
import struct
import subprocess
import sys

IN_MOVED_FROM, IN_MOVED_TO, IN_DELETE = 0x40, 0x80, 0x200
IN_NONBLOCK = 0o4000

if len(sys.argv) < 4 or sys.argv[1] in ("-h", "--help"):
    print(__doc__.strip().splitlines()[2], file=sys.stdout if len(sys.argv) > 1 else sys.stderr)
    sys.exit(0 if len(sys.argv) > 1 else 2)
folder, name, command = sys.argv[1], sys.argv[2].encode(), sys.argv[3:]

libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(IN_NONBLOCK)
if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE) < 0:
    print("dir_events.py: inotify: " + os.strerror(ctypes.get_errno()), file=sys.stderr)
    sys.exit(2)
rc = subprocess.call(command)

# The events are queued by now (the command has ended): read them all.
data = b""
while True:
    try:
        chunk = os.read(fd, 65536)
    except BlockingIOError:
        break
    if not chunk:
        break
    data += chunk
seen, i = [], 0
while i + 16 <= len(data):
    _, mask, _, length = struct.unpack_from("iIII", data, i)
    what = data[i + 16:i + 16 + length].rstrip(b"\0")
    i += 16 + length
    if what != name:
        continue
    if mask & (IN_DELETE | IN_MOVED_FROM):
        seen.append("deleted")
    elif mask & IN_MOVED_TO:
        seen.append("renamed-in")
print(" ".join(seen) or "none")
sys.exit(rc)
