#!/usr/bin/python3

# SPDX-License-Identifier: Apache-2.0
# SPDX-FileCopyrightText: 2026 tempcomp maintainers

"""The firewall rule under a full set: it fails closed, and known clients stay served.

usage: firewall_fill.py RULE
  RULE: deploy/tempcomp.nft.in. Run as root in a network namespace of the test's own
  (tests/web/isolate.sh). This namespace is the device: an echo server on port 8443 with
  the rule loaded. A second namespace, made here and joined by a veth, holds the clients:
  real ones from any address of 198.19.0.0/16 and fd00:db8:1::/48 (routed to its
  loopback), and SYNs from spoofed sources (198.18.128.0/17, fd00:db8:2::/48) written
  straight onto the veth. No packet leaves the two namespaces.

For each family, with the sets filled once from real sources holding a connection each and
once from spoofed SYNs: a client never seen is refused (not waved through), and a client
that completed a handshake before is served, up to its cap. Also: the set sizes and
timeouts are the ones the README states, and on IPv6 one address cannot take its /64.
"""
import ctypes
import ipaddress
import json
import os
import selectors
import socket
import struct
import subprocess
import sys
import threading
import time

PORT = 8443
CLONE_NEWNET = 0x40000000
IPV6_FREEBIND = 78
libc = ctypes.CDLL(None, use_errno=True)
failures = 0


def check(what, want, got):
    global failures
    if want == got:
        print(f"ok   {what}")
    else:
        failures += 1
        print(f"FAIL {what}\n    expected: {want!r}\n    got:      {got!r}")


def run(*argv, ns=None):
    if ns is not None:
        argv = ("nsenter", f"--net=/proc/{os.getpid()}/fd/{ns}") + argv
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


# --- namespaces: this one (the device) and the clients'

here_ns = os.open("/proc/self/ns/net", os.O_RDONLY)
if libc.unshare(CLONE_NEWNET) != 0:
    sys.exit("unshare: " + os.strerror(ctypes.get_errno()))
client_ns = os.open("/proc/self/ns/net", os.O_RDONLY)
libc.setns(here_ns, CLONE_NEWNET)


class InClients:
    def __enter__(self):
        libc.setns(client_ns, CLONE_NEWNET)

    def __exit__(self, *a):
        libc.setns(here_ns, CLONE_NEWNET)


run("ip", "link", "add", "fw0", "type", "veth", "peer", "name", "fw1")
run("ip", "link", "set", "fw1", "netns", f"/proc/{os.getpid()}/fd/{client_ns}")
for args in (("addr", "add", "198.18.0.1/24", "dev", "fw0"),
             ("-6", "addr", "add", "fd00:db8:ff::1/64", "dev", "fw0", "nodad"),
             ("link", "set", "fw0", "up"),
             ("route", "add", "198.18.128.0/17", "via", "198.18.0.2"),
             ("route", "add", "198.19.0.0/16", "via", "198.18.0.2"),
             ("-6", "route", "add", "fd00:db8::/32", "via", "fd00:db8:ff::2")):
    run("ip", *args)
for args in (("link", "set", "lo", "up"),
             ("addr", "add", "198.18.0.2/24", "dev", "fw1"),
             ("-6", "addr", "add", "fd00:db8:ff::2/64", "dev", "fw1", "nodad"),
             ("link", "set", "fw1", "up"),
             ("route", "add", "local", "198.19.0.0/16", "dev", "lo"),
             ("-6", "route", "add", "local", "fd00:db8:1::/48", "dev", "lo")):
    run("ip", *args, ns=client_ns)
with open("/proc/sys/net/ipv4/conf/all/rp_filter", "w") as f:
    f.write("0")
with open("/proc/sys/net/ipv4/conf/fw0/rp_filter", "w") as f:
    f.write("0")
fw0_mac = json.loads(run("ip", "-j", "link", "show", "fw0"))[0]["address"]
fw1_mac = json.loads(run("ip", "-j", "link", "show", "fw1", ns=client_ns))[0]["address"]


# --- the device: an echo server on both families, and the rule

def serve(listeners):
    sel = selectors.DefaultSelector()
    for s in listeners:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, "listen")
    while True:
        for key, _ in sel.select():
            s = key.fileobj
            if key.data == "listen":
                try:
                    c, _ = s.accept()
                except OSError:
                    continue
                c.setblocking(False)
                sel.register(c, selectors.EVENT_READ, "conn")
            else:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if data:
                    try:
                        s.send(data)
                    except OSError:
                        pass
                else:
                    sel.unregister(s)
                    s.close()


listeners = []
for fam, host in ((socket.AF_INET, "198.18.0.1"), (socket.AF_INET6, "fd00:db8:ff::1")):
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, PORT))
    s.listen(8192)
    listeners.append(s)
threading.Thread(target=serve, args=(listeners,), daemon=True).start()

rule_text = open(sys.argv[1]).read().replace("@TEMPCOMP_HTTP_PORT@", "8080").replace(
    "@TEMPCOMP_HTTPS_PORT@", str(PORT))


def load_rule():
    subprocess.run(["nft", "-f", "-"], input=rule_text, text=True, check=True)


def set_info(name):
    return json.loads(run("nft", "-j", "list", "set", "inet", "tempcomp", name))["nftables"][1]["set"]


def elements(name):
    return len(set_info(name).get("elem", []))


def poll(what, cond, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    print(f"     (gave up waiting for {what})")
    return False


# --- clients

def open_many(server, sources, hold=True):
    """Connects from each source at once, then echoes a byte on each connection that
    opened. Returns the open sockets (closed again unless hold)."""
    fam = socket.AF_INET6 if ":" in server else socket.AF_INET
    pending, done = [], []
    with InClients():
        for src in sources:
            s = socket.socket(fam, socket.SOCK_STREAM)
            if fam == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, IPV6_FREEBIND, 1)
            s.bind((str(src), 0))
            s.setblocking(False)
            s.connect_ex((server, PORT))
            pending.append(s)
    sel = selectors.DefaultSelector()
    for s in pending:
        sel.register(s, selectors.EVENT_WRITE)
    end = time.monotonic() + 30
    while sel.get_map() and time.monotonic() < end:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            sel.unregister(s)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                done.append(s)
            else:
                s.close()
    for s in list(sel.get_map().values()):
        sel.unregister(s.fileobj)
        s.fileobj.close()
    served = []
    for s in done:
        try:
            s.setblocking(True)
            s.settimeout(5)
            s.sendall(b"x")
            if s.recv(1) == b"x":
                served.append(s)
                continue
        except OSError:
            pass
        s.close()
    if not hold:
        for s in served:
            s.close()
    return served


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    n = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while n >> 16:
        n = (n & 0xFFFF) + (n >> 16)
    return ~n & 0xFFFF


def syn(src, dst, sport):
    tcp = struct.pack("!HHIIBBHHH", sport, PORT, 1, 0, 0x50, 0x02, 65535, 0, 0)
    if src.version == 4:
        pseudo = src.packed + dst.packed + struct.pack("!BBH", 0, 6, len(tcp))
        tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0, src.packed, dst.packed)
        ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
        return b"\x08\x00", ip + tcp
    pseudo = src.packed + dst.packed + struct.pack("!I3xB", len(tcp), 6)
    tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack("!IHBB16s16s", 0x60000000, len(tcp), 6, 64, src.packed, dst.packed)
    return b"\x86\xdd", ip + tcp


def spoof(server, sources):
    with InClients():
        p = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    p.bind(("fw1", 0))
    head = bytes.fromhex(fw0_mac.replace(":", "")) + bytes.fromhex(fw1_mac.replace(":", ""))
    dst = ipaddress.ip_address(server)
    for i, src in enumerate(sources):
        kind, packet = syn(src, dst, 20000 + i % 40000)
        p.send(head + kind + packet)
        if i % 256 == 255:
            time.sleep(0.001)   # lets the receiving side's queue drain
    p.close()


def family(v):
    if v == 4:
        server, cap = "198.18.0.1", 12
        real = ipaddress.ip_address("198.19.0.0")
        spoofed = ipaddress.ip_address("198.18.128.0")
        sources = lambda base, n: [base + i for i in range(n)]
        known_src, new_src = ipaddress.ip_address("198.19.200.1"), ipaddress.ip_address("198.19.201.1")
        counted = "new4"
    else:
        server, cap = "fd00:db8:ff::1", 6
        real = ipaddress.ip_address("fd00:db8:1::1")
        spoofed = ipaddress.ip_address("fd00:db8:2::1")
        # One address in each /64.
        sources = lambda base, n: [base + (i << 64) for i in range(n)]
        known_src = ipaddress.ip_address("fd00:db8:1:ff00::1")
        new_src = ipaddress.ip_address("fd00:db8:1:ff01::1")
        counted = "newhosts6"
    size = set_info(counted)["size"]
    for how in ("real", "spoofed"):
        load_rule()
        # The known client: one connection with data both ways, then closed.
        check(f"IPv{v}: the known client's first connection", 1, len(open_many(server, [known_src], hold=False)))
        held = []
        if how == "real":
            held = open_many(server, sources(real, size + 100))
            # Fail closed: no source beyond what the set holds gets through.
            check(f"IPv{v}, {size + 100} real sources: at most {size} get a connection ({len(held)})",
                  True, size - 8 <= len(held) <= size)
        else:
            # The veth's receive queue may drop part of a burst: sent again (the same
            # sources and ports) until the set is full, a few rounds at most.
            for _ in range(5):
                spoof(server, sources(spoofed, size + 100))
                if poll(f"{counted} to fill", lambda: elements(counted) == size, 5):
                    break
        poll(f"{counted} to fill", lambda: elements(counted) == size)
        check(f"IPv{v}, filled from {how} sources: {counted} full", size, elements(counted))
        check(f"IPv{v}, {how} fill: a client never seen is refused", 0, len(open_many(server, [new_src] * 3, hold=False)))
        known = open_many(server, [known_src] * (cap + 4))
        check(f"IPv{v}, {how} fill: the known client is served, up to its cap", cap, len(known))
        for s in known + held:
            s.close()


load_rule()
# The sets, whole: what the README states about sizes and timeouts.
got = {s["set"]["name"]: (s["set"]["size"], s["set"].get("timeout"))
       for s in json.loads(run("nft", "-j", "list", "sets", "inet"))["nftables"] if "set" in s}
check("the sets' sizes and timeouts", {
    "new4": (4096, None), "known4": (8192, None), "newhosts6": (4096, None), "newnets6": (4096, None),
    "knownhosts6": (8192, None), "knownnets6": (8192, None), "seen4": (4096, 600), "seen6": (4096, 600),
    "rate4": (4096, 60), "rate6": (4096, 60)}, got)

# Neighbours in one /64, once it has completed a handshake: one address holds its 6 (and
# the first), another of the /64 still gets 6; then the /64's 12 are taken.
net = ipaddress.ip_address("fd00:db8:1:77::")
first = open_many("fd00:db8:ff::1", [net + 0xa])
a = open_many("fd00:db8:ff::1", [net + 0xa] * 10)
b = open_many("fd00:db8:ff::1", [net + 0xb] * 10)
c = open_many("fd00:db8:ff::1", [net + 0xc] * 4)
check("IPv6 neighbours: 1 + 6 for one address, 6 for another of its /64, then none for the /64",
      (1, 6, 6, 0), (len(first), len(a), len(b), len(c)))
for s in first + a + b + c:
    s.close()
# A client that has left is no longer counted: else the sets would fill with past clients.
counts = ("new4", "known4", "newhosts6", "newnets6", "knownhosts6", "knownnets6")
poll("the counts to empty", lambda: sum(elements(n) for n in counts) == 0)
check("once their connections closed, the count sets are empty", [0] * 6, [elements(n) for n in counts])

for v in (4, 6):
    family(v)
print(f"firewall_fill: {failures} failed")
sys.exit(1 if failures else 0)
