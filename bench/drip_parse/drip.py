#!/usr/bin/env python3
"""One message of about 64 KiB to each accumulating service, one byte per segment (TCP_NODELAY),
paced so that the server has read each byte before the next one is sent. The server's CPU time
(all its threads, through its process CPU clock, in ns) is read at every 4 KiB of the message
and 4 KiB before its end; each line gives the first and the last 4 KiB's cost and their ratio.

    drip.py PID [SERVICE...]    env: GAP_US=60 (time between two bytes), SIZE=65000,
                                     MODE=paired (see paired())
Loopback only; every connection is bounded by the message's length and a 10 s reply time-out.
"""
import base64
import os
import socket
import struct
import sys
import time

SIZE = int(os.environ.get("SIZE", "65000"))
GAP_NS = int(float(os.environ.get("GAP_US", "60")) * 1000)
KIB4 = 4096


def cpu_ns(pid):
    # The process CPU clock of another process: MAKE_PROCESS_CPUCLOCK(pid, CPUCLOCK_SCHED).
    return time.clock_gettime_ns(((~pid) << 3) | 2)


def http(size, path):
    auth = "Authorization: Basic " + base64.b64encode(b"tw_bench:pw").decode() + "\r\n"
    head = f"GET {path} HTTP/1.1\r\nHost: sink\r\nUser-Agent: drip\r\n{auth}X-Pad: "
    tail = "\r\n\r\n"
    return (head + "a" * (size - len(head) - len(tail)) + tail).encode()


def memcached(size):
    head, tail = "get tw_", "\r\n"
    return (head + "a" * (size - len(head) - len(tail)) + tail).encode()


def redis(size):
    def bulk(s):
        return f"${len(s)}\r\n{s}\r\n"
    fixed = "*3\r\n" + bulk("AUTH") + bulk("tw_bench")
    # No closing CRLF: the bulk length ends the password, and the server answers at once.
    n = size - len(fixed) - 3
    while n + len(str(n)) > size - len(fixed) - 3:
        n -= 1
    return (fixed + bulk("p" * n)[:-2]).encode()


def postgres(size):
    body = struct.pack(">I", 196608) + b"user\0tw_bench\0database\0db\0application_name\0"
    body += b"a" * (size - 4 - len(body) - 2) + b"\0\0"
    return struct.pack(">I", len(body) + 4) + body


def mysql(size):
    user = b"tw_" + b"a" * (size - 4 - 32 - 1 - 21 - 3)
    payload = struct.pack("<IIB", 0x0000A200, 1 << 24, 33) + b"\0" * 23 + user + b"\0" + b"\x14" + b"\x11" * 20
    return struct.pack("<I", len(payload))[:3] + b"\x01" + payload


def mongodb(size):
    def cstr(s):
        return s.encode() + b"\0"

    def doc(elems):
        body = b"".join(elems) + b"\0"
        return struct.pack("<i", len(body) + 4) + body
    fixed = 16 + 4 + 1
    head = [b"\x10" + cstr("saslStart") + struct.pack("<i", 1),
            b"\x02" + cstr("mechanism") + struct.pack("<i", 14) + cstr("SCRAM-SHA-256")]
    tail = [b"\x02" + cstr("$db") + struct.pack("<i", 6) + cstr("admin")]
    first = b"n,,n=tw_bench,r="
    probe = doc(head + [b"\x05" + cstr("payload") + struct.pack("<iB", 0, 0)] + tail)
    pad = size - fixed - len(probe) - len(first)
    payload = first + b"a" * pad
    d = doc(head + [b"\x05" + cstr("payload") + struct.pack("<iB", len(payload), 0) + payload] + tail)
    body = struct.pack("<I", 0) + b"\0" + d
    return struct.pack("<iiii", 16 + len(body), 7, 0, 2013) + body


SERVICES = {  # name: (port, message, the server speaks first)
    "elasticsearch": (9200, lambda: http(SIZE, "/_search"), False),
    "http_admin": (8080, lambda: http(SIZE, "/admin"), False),
    "docker_api": (2375, lambda: http(SIZE, "/tw_bench/containers/json"), False),
    "memcached": (11211, lambda: memcached(SIZE), False),
    "redis": (6379, lambda: redis(SIZE), False),
    "mysql": (3306, lambda: mysql(SIZE), True),
    "mongodb": (27017, lambda: mongodb(SIZE), False),
    # A start-up packet is at most 10,000 bytes.
    "postgresql": (5432, lambda: postgres(10000), False),
}


def settle(pid):
    # Until the server has gone idle: its CPU clock stops moving for 20 ms.
    last = cpu_ns(pid)
    for _ in range(100):
        time.sleep(0.02)
        now = cpu_ns(pid)
        if now - last < 200_000:
            return now
        last = now
    return last


def read_to_close(sock):
    """What the server sends until it closes (or its time-out passes)."""
    reply = b""
    try:
        while chunk := sock.recv(4096):
            reply += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return reply


def drip(pid, name):
    port, make, greets = SERVICES[name]
    msg = make()
    assert len(msg) <= 65536, (name, len(msg))
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if greets:
        s.recv(4096)
    marks = sorted({m for m in range(KIB4, len(msg), KIB4)} | {len(msg) - KIB4, len(msg)})
    cpu = {0: settle(pid)}
    t = time.perf_counter_ns()
    early = b""
    for i in range(len(msg)):
        t += GAP_NS
        while time.perf_counter_ns() < t:
            pass
        s.send(msg[i:i + 1])
        if i + 1 in marks:
            if i + 1 < len(msg):
                # A reply before the last byte would mean the message ended early.
                s.setblocking(False)
                try:
                    early += s.recv(4096)
                except BlockingIOError:
                    pass
                s.setblocking(True)
                s.settimeout(10)
            cpu[i + 1] = settle(pid)
            t = time.perf_counter_ns()
    reply = read_to_close(s)
    s.close()
    first = cpu[KIB4] - cpu[0]
    last = cpu[len(msg)] - cpu[len(msg) - KIB4]
    total = cpu[len(msg)] - cpu[0]
    print(f"{name} bytes={len(msg)} first4k_ms={first / 1e6:.2f} last4k_ms={last / 1e6:.2f} "
          f"ratio={last / first:.2f} total_ms={total / 1e6:.1f} us_per_byte={total / len(msg) / 1e3:.2f} "
          f"early_reply={len(early)} reply={len(reply)}", flush=True)


def paired(pid, name, step=256):
    """The first and the last 4 KiB measured side by side, so that both see the same machine: one
    connection starts the message, another holds all but its last 4 KiB (sent at once), and the
    two take 256 bytes in turn, one byte per segment, the server's CPU read around each turn."""
    port, make, greets = SERVICES[name]
    msg = make()
    conns = []
    for _ in range(2):
        c = socket.create_connection(("127.0.0.1", port), timeout=10)
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if greets:
            c.recv(4096)
        conns.append(c)
    fresh, full = conns
    base = len(msg) - KIB4
    full.sendall(msg[:base])
    cost = [0, 0]
    for k in range(0, KIB4, step):
        for which, (c, at) in enumerate(((fresh, k), (full, base + k))):
            before = settle(pid)
            t = time.perf_counter_ns()
            for i in range(at, at + step):
                t += GAP_NS
                while time.perf_counter_ns() < t:
                    pass
                c.send(msg[i:i + 1])
            cost[which] += settle(pid) - before
    reply = read_to_close(full)
    for c in conns:
        c.close()
    print(f"{name} paired bytes={len(msg)} first4k_ms={cost[0] / 1e6:.2f} last4k_ms={cost[1] / 1e6:.2f} "
          f"ratio={cost[1] / cost[0]:.2f} reply={len(reply)}", flush=True)


def main():
    pid = int(sys.argv[1])
    run = paired if os.environ.get("MODE") == "paired" else drip
    for name in sys.argv[2:] or list(SERVICES):
        run(pid, name)


if __name__ == "__main__":
    main()
