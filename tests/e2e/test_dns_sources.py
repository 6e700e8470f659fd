"""The DNS limiter's per-source table under a flood of spoofed sources: its memory stays bounded,
a new source is answered once the flood's sources are idle, and the memory goes back afterwards."""
import errno
import socket
import struct
import time

from conftest import start_sink
from test_telemetry_memory import RssPeak, SlowReceiver, rss_bytes

MB = 1000 * 1000
TABLE_BOUND = 64 << 20
# Four labels of bytes that are not UTF-8: 250 name bytes, kept by the server as 750 bytes of text.
LONG_NAME = b"".join(bytes([n]) + b"\xff" * n for n in (63, 63, 63, 61)) + b"\x00"
FLOOD_MAX = 600_000
FLOOD_SLICE = 25_000
FLOOD_RATE = 25_000
# The table's memory, less what the allocator and the queue make uncertain: reached, the table is full.
FILLED = 50 * MB
# High enough that every flood query reaches the per-source table.
RATE_GLOBAL = 40_000
PURGE_INTERVAL = 60


def query(qid, wire_name):
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + wire_name + struct.pack(">HH", 1, 1)


class SpoofedFlood:
    """Hand-built IPv4/UDP datagrams to 127.0.0.1:53 from 127.64.0.0/10, each from a new source; the
    kernel fills in the IP checksum, and a zero UDP checksum means none."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        payload = query(0, LONG_NAME)
        udp = struct.pack(">HHHH", 40000, 53, 8 + len(payload), 0) + payload
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                         bytes(4), socket.inet_aton("127.0.0.1"))
        self.packet = bytearray(ip + udp)
        self.sources = 0

    def send(self, count, rate, seconds):
        """Sends up to `count` datagrams at about `rate` a second, for at most `seconds`; returns how many."""
        t0 = time.monotonic()
        sent = 0
        while sent < count and time.monotonic() - t0 < seconds:
            self.packet[12:16] = struct.pack(">I", 0x7F400000 + self.sources)
            self.packet[28:30] = struct.pack(">H", self.sources & 0xFFFF)
            try:
                self.sock.sendto(self.packet, ("127.0.0.1", 0))
                sent += 1
                self.sources += 1
            except OSError as e:
                # The loopback queue is full: wait for it rather than count a datagram not sent.
                if e.errno != errno.ENOBUFS:
                    raise
                time.sleep(0.001)
            if sent % 1000 == 0:
                ahead = sent / rate - (time.monotonic() - t0)
                if ahead > 0:
                    time.sleep(ahead)
        return sent

    def close(self):
        self.sock.close()


def udp_client(address):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 0))
    sock.settimeout(5)
    return sock


def ask(sock, qid, name):
    """One ordinary query; the seconds its NXDOMAIN took, or None without a reply in 5 s."""
    wire = b"".join(bytes([len(l)]) + l for l in name.encode().split(b".")) + b"\x00"
    t0 = time.monotonic()
    sock.sendto(query(qid, wire), ("127.0.0.1", 53))
    try:
        while True:
            reply, _ = sock.recvfrom(1024)
            if reply[:2] == struct.pack(">H", qid):
                assert reply[3] & 0x0F == 3, reply.hex()  # NXDOMAIN
                return time.monotonic() - t0
    except socket.timeout:
        return None


def test_a_flood_of_spoofed_sources_stays_within_the_table_bound_and_is_given_back():
    receiver = SlowReceiver(delay=0)
    env = {"LURKMERE_LOG": "warn"}
    proc = start_sink(["dns", "--rate-global", str(RATE_GLOBAL)], ingest=receiver, env=env)
    flood = SpoofedFlood()
    client = udp_client("127.0.0.1")
    clients = [client]
    try:
        proc.wait_listening(53, udp=True)
        assert ask(client, 1, "warm.decoy.example") is not None
        time.sleep(0.5)
        start = rss_bytes(proc.proc.pid)
        peak = RssPeak(proc.proc.pid)
        t0 = time.monotonic()
        # In slices, until the table has clearly filled (a slow server drops some of the flood at
        # its socket), then as much again: a table of unbounded size would grow all the while.
        sent = filled_at = 0
        while sent < FLOOD_MAX and time.monotonic() - t0 < 60:
            sent += flood.send(FLOOD_SLICE, FLOOD_RATE, seconds=10)
            if not filled_at and rss_bytes(proc.proc.pid) - start > FILLED:
                filled_at = sent
            if filled_at and sent >= 2 * filled_at:
                break
        time.sleep(1.0)
        flood_end = time.monotonic()
        high = peak.stop()
        print("rss start %.1f MB, peak %.1f MB after %d spoofed sources in %.1f s (filled after %d)"
              % (start / MB, high / MB, sent, flood_end - t0, filled_at))
        assert proc.returncode is None, proc.stderr_text()
        assert filled_at, "the flood did not fill the table: +%.1f MB" % ((high - start) / MB)
        assert high - start < TABLE_BOUND + 40 * MB, "peak RSS +%.1f MB" % ((high - start) / MB)

        # Once the flood's sources have been idle for the purge interval, a new source is answered.
        fresh = udp_client("127.0.0.2")
        while time.monotonic() - flood_end < PURGE_INTERVAL + 1:
            time.sleep(0.5)
        took = ask(fresh, 2, "new.decoy.example")
        fresh.close()
        assert took is not None, "a new source got no answer after the flood"
        print("a new source answered in %.3f s" % took)
        assert took < 2.0

        # Ordinary queries carry the purge on in steps; the memory it frees goes back to the system.
        # Four sources, each well under the per-source rate of 100 a second.
        clients = [client] + [udp_client("127.0.0.%d" % (3 + i)) for i in range(3)]
        answered = 0
        for i in range(300):
            if ask(clients[i % 4], 1000 + i, "q%d.decoy.example" % i) is not None:
                answered += 1
            time.sleep(0.01)
        time.sleep(0.5)
        after = rss_bytes(proc.proc.pid)
        print("rss %.1f MB after %d ordinary queries" % (after / MB, answered))
        assert answered == 300
        # Most of what the flood took is back with the system (the bucket array and some free heap
        # the allocator keeps remain).
        assert after - start < (high - start) / 2, "RSS %.1f MB after the purge, %.1f MB at start" % (after / MB, start / MB)
    finally:
        for c in clients:
            c.close()
        flood.close()
        proc.stop()
        receiver.close()
