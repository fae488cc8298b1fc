#!/usr/bin/python3

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

"""Slow clients at the firewall rule's full allowance, on both web ports: each IPv4 address
opens 4 connections at once (before its first handshake), then 12 more; each IPv6 /64 does
the same from two of its addresses (2 at once each, then 6 each). Half of each address's
connections go to the plain port, half to the TLS port. Each connection then sends one byte
every 4 s: on the plain port a request's header; on the TLS port either the header after a
completed handshake ("header") or a ClientHello that never completes ("hello").

usage: slow_goal.py goal|goal-tls|steps HOST4 HOST6 PLAIN_PORT TLS_PORT FIRST4 COUNT4 FIRST6 COUNT64 header|hello SECONDS
  goal-tls: every connection on the TLS port.
  steps: instead, each address (IPv6: one address of each /64) opens one plain connection,
  then 12 TLS ones, one after the other.
  FIRST4: the first IPv4 source (address i is FIRST4 + i); FIRST6: the first /64's first
  address (/64 i is FIRST6 + i * 2^64); COUNT4 or COUNT64 may be 0 (HOST4/HOST6 then unused).
  Prints "connected N refused M" once every client has tried, then "open N" at the end:
  after SECONDS, or as soon as its standard input closes.
"""
import ipaddress
import resource
import select
import socket
import ssl
import sys
import time

IPV6_FREEBIND = 78   # linux/in6.h; not in Python's socket module
REQUEST = b"GET /cgi-bin/tempcomp_get HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "
# A TLS record header announcing a 512-byte handshake message, and its ClientHello type byte.
HELLO = b"\x16\x03\x01\x02\x00\x01"


def open_at_once(family, pairs):
    """Connects one socket per (source, target) pair, all SYNs sent before any is answered."""
    socks = []
    for source, _ in pairs:
        s = socket.socket(family, socket.SOCK_STREAM)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, IPV6_FREEBIND, 1)
        s.bind((source, 0))
        s.setblocking(False)
        socks.append(s)
    for s, (_, target) in zip(socks, pairs):
        s.connect_ex(target)
    end = time.monotonic() + 3
    # poll, not select: the descriptors go far beyond select's 1024.
    pending = {s.fileno(): s for s in socks}
    poller = select.poll()
    for fd in pending:
        poller.register(fd, select.POLLOUT)
    while pending and time.monotonic() < end:
        for fd, _ in poller.poll(max(0.0, end - time.monotonic()) * 1000):
            poller.unregister(fd)
            del pending[fd]
    pending = list(pending.values())
    done = []
    for s in socks:
        if s in pending or s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
            s.close()
            done.append(None)
        else:
            s.setblocking(True)
            s.settimeout(3)
            done.append(s)
    return done


def start(s, tls, mode, ctx):
    """Makes socket S a slow client; None when the server refused or ended it."""
    if s is None:
        return None
    try:
        if tls and mode == "hello":
            s.sendall(HELLO)
            return s
        if tls:
            s = ctx.wrap_socket(s, server_hostname=None)
        s.sendall(REQUEST)
        return s
    except OSError:
        s.close()
        return None


class Clients:
    """The slow connections held, each sent one more byte every 4 s, also while others
    are still being opened (an idle limit would otherwise end the first ones)."""

    def __init__(self):
        self.conns = []
        self.next_byte = time.monotonic() + 4

    def tick(self):
        if time.monotonic() < self.next_byte:
            return
        self.next_byte += 4
        alive = []
        for s in self.conns:
            try:
                s.sendall(b"a")
                alive.append(s)
            except OSError:
                s.close()
        self.conns = alive


def main():
    plan = sys.argv[1]
    host4, host6, plain, tls_port = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    first4, count4 = ipaddress.ip_address(sys.argv[6]), int(sys.argv[7])
    first6, count64 = ipaddress.ip_address(sys.argv[8]), int(sys.argv[9])
    mode, seconds = sys.argv[10], float(sys.argv[11])
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    # Per client: (family, its sources, the server's address, waves); a wave is a list of
    # ports, one connection each, opened at once from each source.
    if plan in ("goal", "goal-tls"):
        # Half on each port, alternately (goal-tls: all on the TLS port): 4 at once (2 per
        # IPv6 address), then 12 (6).
        def ports(n):
            return [tls_port if k % 2 or plan == "goal-tls" else plain for k in range(n)]
        clients = [(socket.AF_INET, [str(first4 + i)], host4, [ports(4), ports(12)]) for i in range(count4)]
        clients += [(socket.AF_INET6, [str(first6 + (i << 64)), str(first6 + (i << 64) + 1)], host6,
                     [ports(2), ports(6)]) for i in range(count64)]
    else:
        # "steps": one plain connection, then 12 TLS ones, one after the other.
        waves = [[plain]] + [[tls_port]] * 12
        clients = [(socket.AF_INET, [str(first4 + i)], host4, waves) for i in range(count4)]
        clients += [(socket.AF_INET6, [str(first6 + (i << 64))], host6, waves) for i in range(count64)]
    held, tried = Clients(), 0
    for family, sources, host, waves in clients:
        for wave in waves:
            # Every source's share of the wave at once: a /64 gets its 4 before it is seen.
            pairs = [(source, (host, p)) for source in sources for p in wave]
            for s, (_, (_, p)) in zip(open_at_once(family, pairs), pairs):
                tried += 1
                s = start(s, p == tls_port, mode, ctx)
                if s is not None:
                    held.conns.append(s)
                held.tick()
    print(f"connected {len(held.conns)} refused {tried - len(held.conns)}", flush=True)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        ready, _, _ = select.select([sys.stdin], [], [], max(0.0, min(end, held.next_byte) - time.monotonic()))
        if ready and not sys.stdin.buffer.read1(4096):
            break
        held.tick()
    print(f"open {len(held.conns)}", flush=True)


if __name__ == "__main__":
    main()
