"""Floods of noise against a slow control server: the logins of another source are still shipped.

A beacon flood (pipelined requests of a valid token from one source) and a DNS flood (UDP queries
from many spoofed sources, written on a raw socket) each fill the detection queue with their own
kind of event; the Redis logins of another source sent during the flood must all reach the
control server. Every load here is bounded in count and in time.
"""
import collections
import random
import socket
import struct
import threading
import time

from conftest import IngestReceiver, start_sink

QUEUE_FULL = "telemetry queue full \u2014 dropping detection (shipper not keeping up or stalled)"
# The per-event lines of a flood would fill the test's memory; only the telemetry warnings matter.
QUIET = ",".join("lurkmere_sink::%s=warn" % t for t in ("tcp", "dns", "http", "telemetry", "health"))
LOGINS = 20
LOGIN_GAP_S = 0.25
LOGIN_SOURCE = "127.0.0.2"
FLOOD_MAX_S = 20.0
# The queue has drained when the control server hears nothing for this long.
IDLE_S = 10
DRAIN_MAX_S = 300


class Flood:
    """Runs `worker(stop)` in `threads` threads until stop() or `seconds` have passed."""

    def __init__(self, worker, threads, seconds):
        self._stop = threading.Event()
        self._deadline = time.monotonic() + seconds
        self.sent = [0] * threads
        self._threads = [threading.Thread(target=self._run, args=(worker, i), daemon=True) for i in range(threads)]
        for t in self._threads:
            t.start()

    def _run(self, worker, i):
        def going():
            return not self._stop.is_set() and time.monotonic() < self._deadline

        for n in worker(going):
            self.sent[i] += n

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=10)
        return sum(self.sent)


REQUEST = b"GET /abcdefgh1234 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: flood\r\n\r\n"
BATCH = 50
PER_CONNECTION = 1000  # the beacon closes a connection after its 1,000th request
MAX_REQUESTS = 2_000_000  # for each worker


def beacon_worker(going):
    """Connections one after another, each pipelining PER_CONNECTION requests of a valid token while
    a thread reads and drops the replies. Yields the requests it sent."""
    sent = 0
    while going() and sent < MAX_REQUESTS:
        try:
            s = socket.create_connection(("127.0.0.1", 80), timeout=5)
        except OSError:
            time.sleep(0.05)
            continue

        def drain(sock=s):
            try:
                while sock.recv(1 << 20):
                    pass
            except OSError:
                pass

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        try:
            for _ in range(PER_CONNECTION // BATCH):
                if not going():
                    s.shutdown(socket.SHUT_RDWR)
                    break
                s.sendall(REQUEST * BATCH)
                sent += BATCH
                yield BATCH
        except OSError:
            pass
        reader.join(timeout=10)
        s.close()


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def spoofed_query(src, sport, qid, name):
    """An IPv4 packet carrying a DNS query for `name` (type A) from src:sport to 127.0.0.1:53."""
    qname = b"".join(bytes([len(p)]) + p for p in name.split(b".")) + b"\0"
    dns = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + qname + struct.pack("!HH", 1, 1)
    udp_len = 8 + len(dns)
    src_b, dst_b = socket.inet_aton(src), socket.inet_aton("127.0.0.1")
    pseudo = src_b + dst_b + struct.pack("!BBH", 0, socket.IPPROTO_UDP, udp_len)
    udp = struct.pack("!HHHH", sport, 53, udp_len, 0)
    udp = struct.pack("!HHHH", sport, 53, udp_len, checksum(pseudo + udp + dns) or 0xFFFF)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_len, qid, 0, 64, socket.IPPROTO_UDP, 0, src_b, dst_b)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return ip + udp + dns


DNS_RATE = 10_000  # queries a second, from all the flood's threads together
DNS_THREADS = 2
MAX_QUERIES = 200_000  # for each thread


def dns_worker(going):
    """Queries from a new spoofed source in 127.0.0.0/8 each (never 127.0.0.1 or the login source),
    paced to its part of DNS_RATE. Yields the queries it sent."""
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    rng = random.Random()
    sent = 0
    per_tick = DNS_RATE // DNS_THREADS // 100
    try:
        while going() and sent < MAX_QUERIES:
            tick = time.monotonic()
            for _ in range(per_tick):
                src = "127.%d.%d.%d" % (rng.randrange(1, 255), rng.randrange(256), rng.randrange(1, 255))
                name = b"n%d.flood.example" % rng.randrange(1 << 30)
                raw.sendto(spoofed_query(src, rng.randrange(1024, 65536), rng.randrange(65536), name), ("127.0.0.1", 0))
            sent += per_tick
            yield per_tick
            time.sleep(max(0.0, 0.01 - (time.monotonic() - tick)))
    finally:
        raw.close()


def redis_login(user):
    frame = b"*3\r\n$4\r\nAUTH\r\n$%d\r\n%s\r\n$6\r\nsecret\r\n" % (len(user), user.encode())
    with socket.socket() as s:
        s.settimeout(10)
        s.bind((LOGIN_SOURCE, 0))
        s.connect(("127.0.0.1", 6379))
        s.sendall(frame)
        reply = s.recv(256)
    assert reply.startswith(b"-"), reply


def flood_then_logins(worker, threads, tag):
    """Floods until the queue drops events, sends the logins one by one while the flood goes on,
    stops it, and checks that every login reaches the control server."""
    receiver = IngestReceiver(delay=0.004)
    proc = start_sink(["all"], ingest=receiver, env={"LURKMERE_LOG": QUIET})
    flood = None
    try:
        for port in (80, 6379):
            proc.wait_listening(port)
        proc.wait_listening(53, udp=True)
        t0 = time.monotonic()
        flood = Flood(worker, threads, FLOOD_MAX_S)
        # The flood's own events overflow the queue: it drops and warns.
        proc.wait_log(QUEUE_FULL, timeout=FLOOD_MAX_S / 2)
        full_s = time.monotonic() - t0
        users = ["tw_%s_%02d" % (tag, i) for i in range(LOGINS)]
        for user in users:
            redis_login(user)
            time.sleep(LOGIN_GAP_S)
        time.sleep(1.0)  # the flood goes on past the last login
        flooded_s = time.monotonic() - t0
        sent = flood.stop()
        assert flooded_s < FLOOD_MAX_S, "the flood ended before the logins did"
        drops = max(e["fields"]["total_drops"] for e in proc.find_logs(QUEUE_FULL))
        print("%s flood: %d sent in %.1f s, the queue full after %.1f s, drops warned up to %d"
              % (tag, sent, flooded_s, full_s, drops))
        t1 = time.monotonic()
        receiver.wait_users(set(users), IDLE_S, DRAIN_MAX_S)
        shipped = collections.Counter(e.get("detection_type") for e in receiver.events if e)
        print("all %d logins shipped %.1f s after the flood; shipped by type %r"
              % (LOGINS, time.monotonic() - t1, dict(shipped)))
        assert proc.returncode is None, proc.stderr_text()
    finally:
        if flood:
            flood.stop()
        proc.stop()
        receiver.close()


def test_a_beacon_flood_leaves_room_for_logins():
    flood_then_logins(beacon_worker, 4, "beacon")


def test_a_spoofed_dns_flood_leaves_room_for_logins():
    flood_then_logins(dns_worker, DNS_THREADS, "dns")
