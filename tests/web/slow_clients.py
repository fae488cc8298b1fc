#!/usr/bin/python3

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

"""Slow clients for the guard test: each one connects from an address of its own, completes
TLS (if asked), sends the start of a request, then one more header byte every 4 s, so that
no idle limit ends it.

usage: slow_clients.py connect HOST PORT tls|plain FIRST_SOURCE COUNT SECONDS
  FIRST_SOURCE: the first source address; client i uses FIRST_SOURCE + i (IPv4 or IPv6).
  Prints "connected N refused M" once every client has tried, then "open N" at the end:
  after SECONDS, or as soon as its standard input closes.
usage: slow_clients.py listen HOST PORT
  listens (backlog 1024) and never accepts: the kernel completes the connections the
  firewall lets through. Ends when its standard input closes.
"""
import ipaddress
import select
import socket
import ssl
import sys
import time

IPV6_FREEBIND = 78   # linux/in6.h; not in Python's socket module


def connect(host, port, use_tls, first, count, seconds):
    base = ipaddress.ip_address(first)
    family = socket.AF_INET6 if base.version == 6 else socket.AF_INET
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    conns, refused = [], 0
    for i in range(count):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.settimeout(5)
        try:
            if family == socket.AF_INET6:
                # The test routes its /64 to the loopback: any address of it may be used
                # without being added one by one.
                s.setsockopt(socket.IPPROTO_IPV6, IPV6_FREEBIND, 1)
            s.bind((str(base + i), 0))
            s.connect((host, port))
            if use_tls:
                s = ctx.wrap_socket(s, server_hostname=None)
            s.sendall(b"GET /cgi-bin/tempcomp_get HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
            conns.append(s)
        except OSError:
            refused += 1
            s.close()
    print(f"connected {len(conns)} refused {refused}", flush=True)
    end = time.monotonic() + seconds
    next_byte = time.monotonic() + 4
    while time.monotonic() < end:
        ready, _, _ = select.select([sys.stdin], [], [], max(0.0, min(end, next_byte) - time.monotonic()))
        if ready and not sys.stdin.buffer.read1(4096):
            break
        if time.monotonic() >= next_byte:
            next_byte += 4
            alive = []
            for s in conns:
                try:
                    s.sendall(b"a")
                    alive.append(s)
                except OSError:
                    s.close()
            conns = alive
    print(f"open {len(conns)}", flush=True)


def listen(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(1024)
    print("listening", flush=True)
    sys.stdin.buffer.read()


if __name__ == "__main__":
    if sys.argv[1] == "connect":
        connect(sys.argv[2], int(sys.argv[3]), sys.argv[4] == "tls", sys.argv[5], int(sys.argv[6]),
                float(sys.argv[7]))
    else:
        listen(sys.argv[2], int(sys.argv[3]))
