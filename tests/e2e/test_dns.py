"""The dns mode against real clients: dig over UDP and TCP, and crafted packets via dnspython."""
import random
import re
import socket
import struct
import subprocess
import time

import dns.flags
import dns.message
import dns.rdatatype
import pytest

DNS_PORT = 53
DEBUG_ENV = {"LURKMERE_LOG": "lurkmere_sink::dns::server=debug"}
OPT = bytes([0x00, 0x00, 0x29, 0x02, 0x00, 0, 0, 0, 0, 0x00, 0x00])
SOA_RDATA_NAMES = b"\x02ns\x07invalid\x00" + b"\x0ahostmaster\x07invalid\x00"


# ---------------------------------------------------------------------------------------- helpers

def start_dns(sink, ingest, *extra, tcp=True):
    env = dict(DEBUG_ENV)
    if not tcp:
        env["DNS_TCP"] = "false"
    proc = sink(["dns", *extra], env=env, ingest=ingest)
    proc.wait_listening(DNS_PORT, udp=True)
    if tcp:
        proc.wait_listening(DNS_PORT)
    return proc


def wire_name(name):
    if name in ("", "."):
        return b"\x00"
    return b"".join(bytes([len(l)]) + l for l in name.encode().split(b".")) + b"\x00"


def raw_query(qid, name, qtype=1, edns=False):
    """A well-formed query as a resolver library writes it (dnspython), with or without EDNS."""
    q = dns.message.make_query(name, qtype, use_edns=0 if edns else False)
    q.id = qid
    wire = q.to_wire()
    assert wire[12:12 + len(wire_name(name))] == wire_name(name)
    assert (wire[10:12] == b"\x00\x01") == edns
    return wire


def serials_now():
    # A reply built across an hour boundary may carry either side's SERIAL.
    t = int(time.time())
    return {((t - 5) // 3600) % 4294967295, ((t + 5) // 3600) % 4294967295}


def expected_nxdomain(qid, question, edns, serial):
    """The reply the server must send: built here from the wire layout, not from the server's code."""
    header = struct.pack(">HHHHHH", qid, 0x8183, 1, 0, 1, 1 if edns else 0)
    rdata = SOA_RDATA_NAMES + struct.pack(">IIIII", serial, 3600, 600, 86400, 60)
    authority = b"\x00" + struct.pack(">HHIH", 6, 1, 60, len(rdata)) + rdata
    return header + question + authority + (OPT if edns else b"")


def assert_nxdomain(reply, qid, question, edns):
    assert len(reply) <= 512
    candidates = [expected_nxdomain(qid, question, edns, s) for s in serials_now()]
    assert reply in candidates, f"reply {reply.hex()} not one of {[c.hex() for c in candidates]}"


def expected_refused(qid, edns):
    return struct.pack(">HHHHHH", qid, 0x8185, 0, 0, 0, 1 if edns else 0) + (OPT if edns else b"")


class UdpClient:
    def __init__(self, source="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((source, 0))
        self.sock.settimeout(3)

    @property
    def port(self):
        return self.sock.getsockname()[1]

    def send(self, data):
        self.sock.sendto(data, ("127.0.0.1", DNS_PORT))

    def recv(self):
        data, _ = self.sock.recvfrom(4096)
        return data

    def ask(self, data):
        self.send(data)
        return self.recv()

    def close(self):
        self.sock.close()


@pytest.fixture
def udp():
    clients = []

    def make(source="127.0.0.1"):
        c = UdpClient(source)
        clients.append(c)
        return c

    yield make
    for c in clients:
        c.close()


def tcp_connect():
    s = socket.create_connection(("127.0.0.1", DNS_PORT), timeout=10)
    return s


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise EOFError(f"closed after {len(buf)} of {n} bytes")
        buf += chunk
    return buf


def tcp_ask(s, msg):
    s.sendall(struct.pack(">H", len(msg)) + msg)
    (length,) = struct.unpack(">H", recv_exact(s, 2))
    return recv_exact(s, length)


def wait_event(ingest, qname, timeout=10):
    return ingest.wait_matching(lambda e: e.get("qname") == qname, timeout=timeout)[0]


def wait_events(ingest, qname, n, timeout=10):
    try:
        ingest.wait_matching(lambda e: e.get("qname") == qname, n, timeout)
    except AssertionError:
        pass  # the count check below says what arrived
    found = events_for(ingest, qname)
    assert len(found) == n, f"{len(found)} events for {qname!r}, want {n}"
    return found


def events_for(ingest, qname):
    return [e for e in list(ingest.events) if e.get("qname") == qname]


def find_logs(proc, message, **fields):
    out = []
    for line in proc.logs():
        f = line.get("fields", {})
        if f.get("message") == message and all(f.get(k) == v for k, v in fields.items()):
            out.append(line)
    return out


def wait_logs(proc, message, timeout=10, **fields):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = find_logs(proc, message, **fields)
        if found:
            return found
        time.sleep(0.02)
    raise AssertionError(f"no log {message!r} with {fields}")


def check_event(event, qname, qtype, qtype_name, transport, port=None):
    """port None: a client (dig) whose source port the test does not know."""
    assert event["protocol"] == "dns"
    assert event["detection_type"] == "DNS_QUERY"
    assert event["evidence_depth"] == "discovery"
    assert event["client_ip"] == "127.0.0.1"
    if port is not None:
        assert event["client_port"] == port
    assert event["transport"] == transport
    assert event["qname"] == qname
    assert event["qtype"] == qtype
    assert event["qtype_name"] == qtype_name
    assert event["node_id"] == "test-node"


def dig(*args):
    cmd = ["dig", "@127.0.0.1", "-p", str(DNS_PORT), "+tries=1", "+time=3", *args]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=20)
    return r.stdout


def dig_field(out, pattern):
    m = re.search(pattern, out)
    assert m, f"{pattern!r} not in dig output:\n{out}"
    return m


# ---------------------------------------------------------------------------------------- dig

@pytest.mark.parametrize(
    "flags, transport, edns",
    [([], "udp", True), (["+noedns"], "udp", False), (["+tcp"], "tcp", True), (["+tcp", "+noedns"], "tcp", False)],
    ids=["udp-edns", "udp-noedns", "tcp-edns", "tcp-noedns"],
)
def test_dig_nxdomain(sink, ingest, flags, transport, edns):
    proc = start_dns(sink, ingest)
    name = f"Decoy-{transport}-{'e' if edns else 'n'}.tripwire.test"
    out = dig(*flags, name, "A")
    dig_field(out, r"status: NXDOMAIN")
    dig_field(out, rf"SERVER: 127\.0\.0\.1#53\(127\.0\.0\.1\) \({transport.upper()}\)")
    dig_field(out, r"flags: qr rd ra;")
    dig_field(out, rf"QUERY: 1, ANSWER: 0, AUTHORITY: 1, ADDITIONAL: {1 if edns else 0}")
    soa = dig_field(out, r"\.\s+60\s+IN\s+SOA\s+ns\.invalid\. hostmaster\.invalid\. (\d+) 3600 600 86400 60")
    assert int(soa.group(1)) in serials_now()
    # The question comes back with its letter case.
    dig_field(out, rf";{re.escape(name)}\.\s+IN\s+A")
    size = int(dig_field(out, r"MSG SIZE\s+rcvd: (\d+)").group(1))
    assert size == 12 + len(wire_name(name)) + 4 + 63 + (11 if edns else 0)
    if edns:
        dig_field(out, r"EDNS: version: 0, flags:; udp: 512")
    check_event(wait_event(ingest, name), name, 1, "A", transport)
    log = wait_logs(proc, "DNS query received", qname=name)[0]["fields"]
    assert log["qtype"] == "1"
    assert re.fullmatch(r"127\.0\.0\.1:\d+", log["src"])
    assert ("transport" in log) == (transport == "tcp")
    if transport == "tcp":
        assert log["transport"] == "tcp"


# dig sends ANY over TCP unless told otherwise.
@pytest.mark.parametrize("flags, transport", [(["+notcp"], "udp"), ([], "tcp")], ids=["udp", "tcp"])
def test_dig_any_is_refused(sink, ingest, flags, transport):
    proc = start_dns(sink, ingest)
    name = f"any-{transport}.tripwire.test"
    out = dig(*flags, name, "ANY")
    dig_field(out, r"status: REFUSED")
    dig_field(out, rf"SERVER: 127\.0\.0\.1#53\(127\.0\.0\.1\) \({transport.upper()}\)")
    dig_field(out, r"QUERY: 0, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 1")
    assert int(dig_field(out, r"MSG SIZE\s+rcvd: (\d+)").group(1)) == 23
    check_event(wait_event(ingest, name), name, 255, "ANY", transport)
    wait_logs(proc, "DNS query received", qname=name, qtype="255")


def test_dig_two_queries_on_one_tcp_connection(sink, ingest):
    start_dns(sink, ingest)
    out = dig("+tcp", "+keepopen", "first.keepopen.test", "A", "second.keepopen.test", "AAAA")
    assert out.count("status: NXDOMAIN") == 2
    first = wait_event(ingest, "first.keepopen.test")
    second = wait_event(ingest, "second.keepopen.test")
    check_event(first, "first.keepopen.test", 1, "A", "tcp")
    check_event(second, "second.keepopen.test", 28, "AAAA", "tcp")
    assert first["client_port"] == second["client_port"], "dig used two connections"


# ---------------------------------------------------------------------------------------- crafted UDP

@pytest.mark.parametrize(
    "qtype, qtype_name, edns",
    [(1, "A", False), (28, "AAAA", True), (16, "TXT", False), (15, "MX", True)],
)
def test_udp_reply_bytes_and_event(sink, ingest, udp, qtype, qtype_name, edns):
    start_dns(sink, ingest)
    c = udp()
    name = f"MiXeD.t{qtype}.example.test"
    q = raw_query(0x1234, name, qtype, edns)
    reply = c.ask(q)
    assert_nxdomain(reply, 0x1234, wire_name(name) + struct.pack(">HH", qtype, 1), edns)
    # dnspython must accept it as the answer to its own query.
    parsed = dns.message.from_wire(reply)
    assert parsed.rcode() == 3 and parsed.authority[0].rdtype == dns.rdatatype.SOA
    check_event(wait_event(ingest, name), name, qtype, qtype_name, "udp", c.port)


def test_udp_any_reply_bytes(sink, ingest, udp):
    start_dns(sink, ingest)
    c = udp()
    for edns in (False, True):
        name = f"any{int(edns)}.example.test"
        assert c.ask(raw_query(0x4321, name, 255, edns)) == expected_refused(0x4321, edns)
        check_event(wait_event(ingest, name), name, 255, "ANY", "udp", c.port)


def test_udp_compression_pointer_question_is_echoed(sink, ingest, udp):
    start_dns(sink, ingest)
    c = udp()
    q = struct.pack(">HHHHHH", 0x0A0B, 0x0100, 1, 0, 0, 0) + b"\xc0\x0c" + struct.pack(">HH", 1, 1)
    assert_nxdomain(c.ask(q), 0x0A0B, b"\xc0\x0c\x00\x01\x00\x01", False)
    check_event(wait_event(ingest, "."), ".", 1, "A", "udp", c.port)


def test_udp_malformed_gets_no_reply_and_debug_log(sink, ingest, udp):
    proc = start_dns(sink, ingest)
    c = udp()
    cases = [
        (b"\x00" * 11, "TooShort"),
        (struct.pack(">HHHHHH", 1, 0, 0, 0, 0, 0), "NoQuestion"),
        (struct.pack(">HHHHHH", 2, 0, 1, 0, 0, 0) + b"\x40" + b"a" * 64 + b"\x00\x00\x01\x00\x01", "InvalidLabel"),
        (struct.pack(">HHHHHH", 3, 0, 1, 0, 0, 0) + b"\x01a\x00\x00\x01\x00", "InvalidQuestion"),
        (struct.pack(">HHHHHH", 4, 0, 1, 0, 0, 0) + b"\x05ab", "TooShort"),
    ]
    for data, _ in cases:
        c.send(data)
    # Datagrams are handled in order: the first reply must be the sentinel's.
    sentinel = raw_query(0x7777, "sentinel.malformed.test", 1)
    reply = c.ask(sentinel)
    assert reply[:2] == b"\x77\x77"
    wait_event(ingest, "sentinel.malformed.test")
    src = f"127.0.0.1:{c.port}"
    for _, err in cases:
        # The event can reach the receiver before the log line reaches us through the pipe.
        proc.wait_log("Failed to parse DNS query", timeout=5, e=err, src=src)
    assert len(find_logs(proc, "Failed to parse DNS query", src=src)) == len(cases)
    assert len(ingest.events) == 1
    lines = [l for l in proc.logs() if l.get("fields", {}).get("message") == "Failed to parse DNS query"]
    assert all(l["level"] == "DEBUG" and l["target"] == "lurkmere_sink::dns::server" for l in lines)


def test_udp_long_datagram_is_read_from_its_first_512_bytes(sink, ingest, udp):
    start_dns(sink, ingest)
    c = udp()
    name = "long.datagram.test"
    base = struct.pack(">HHHHHH", 0x5151, 0x0100, 1, 0, 0, 2) + wire_name(name) + struct.pack(">HH", 1, 1)
    # A filler record whose data carries the OPT record past byte 512, where it is never seen.
    filler_len = 520 - len(base) - 11
    data = base + b"\x00" + struct.pack(">HHIH", 16, 1, 0, filler_len) + b"x" * filler_len + OPT
    data += b"y" * (600 - len(data))
    assert len(data) == 600
    reply = c.ask(data)
    assert_nxdomain(reply, 0x5151, wire_name(name) + b"\x00\x01\x00\x01", False)
    # The same shape within 512 bytes does carry the OPT through.
    short_filler = 100
    data2 = base.replace(wire_name(name), wire_name("short." + name)) + b"\x00" + struct.pack(">HHIH", 16, 1, 0, short_filler)
    data2 += b"x" * short_filler + OPT
    assert_nxdomain(c.ask(data2), 0x5151, wire_name("short." + name) + b"\x00\x01\x00\x01", True)


def test_duplicate_gets_no_reply_no_event(sink, ingest, udp):
    proc = start_dns(sink, ingest)
    c = udp()
    name = "dup.example.test"
    assert_nxdomain(c.ask(raw_query(1, name)), 1, wire_name(name) + b"\x00\x01\x00\x01", False)
    check_event(wait_event(ingest, name), name, 1, "A", "udp", c.port)
    c.send(raw_query(2, name))
    assert c.ask(raw_query(3, "after-dup.example.test"))[:2] == b"\x00\x03"
    wait_event(ingest, "after-dup.example.test")
    assert len(events_for(ingest, name)) == 1
    logs = wait_logs(proc, "Rate limited", qname=name, src=f"127.0.0.1:{c.port}")
    assert logs[0]["level"] == "DEBUG"
    # Another source asking the same name is not a repeat.
    other = udp("127.0.0.2")
    assert other.ask(raw_query(4, name))[:2] == b"\x00\x04"
    assert [e["client_ip"] for e in wait_events(ingest, name, 2)] == ["127.0.0.1", "127.0.0.2"]


def test_dedup_window_zero_reports_every_repeat(sink, ingest, udp):
    start_dns(sink, ingest, "--dedup-window", "0")
    c = udp()
    for i in range(3):
        assert c.ask(raw_query(10 + i, "again.example.test"))[:2] == struct.pack(">H", 10 + i)
    wait_events(ingest, "again.example.test", 3)


def test_over_rate_source_gets_no_reply(sink, ingest, udp):
    proc = start_dns(sink, ingest, "--rate-per-ip", "2")
    c = udp()
    other = udp("127.0.0.3")
    for i in range(2):
        assert c.ask(raw_query(20 + i, f"rate{i}.example.test"))[:2] == struct.pack(">H", 20 + i)
    c.send(raw_query(22, "rate2.example.test"))
    # A different source is limited apart and answers at once.
    assert other.ask(raw_query(30, "rate-other.example.test"))[:2] == struct.pack(">H", 30)
    wait_event(ingest, "rate-other.example.test")
    wait_logs(proc, "Rate limited", qname="rate2.example.test", src=f"127.0.0.1:{c.port}")
    assert events_for(ingest, "rate2.example.test") == []
    c.sock.settimeout(0.5)
    with pytest.raises(socket.timeout):
        c.recv()
    # One second after its last allowed query the source may report again.
    time.sleep(1.1)
    assert c.ask(raw_query(23, "rate3.example.test"))[:2] == struct.pack(">H", 23)


def test_global_rate_refuses_across_sources(sink, ingest, udp):
    proc = start_dns(sink, ingest, "--rate-global", "1")
    a, b = udp("127.0.0.4"), udp("127.0.0.5")
    assert a.ask(raw_query(1, "global-a.example.test"))[:2] == b"\x00\x01"
    b.send(raw_query(2, "global-b.example.test"))
    wait_logs(proc, "Rate limited", qname="global-b.example.test")
    b.sock.settimeout(0.5)
    with pytest.raises(socket.timeout):
        b.recv()
    assert events_for(ingest, "global-b.example.test") == []


def test_hostile_datagrams_never_amplify(sink, ingest, udp):
    """Mutated and random datagrams: whatever is answered stays within the fixed reply sizes."""
    start_dns(sink, ingest, "--rate-per-ip", "1000000", "--rate-global", "1000000", "--dedup-window", "0")
    c = udp()
    c.sock.settimeout(0.02)
    rng = random.Random(5353)
    seeds = [raw_query(1, "a.b.example.test", 1, True), raw_query(2, "x", 255, False), raw_query(3, ".", 28, True)]
    sent = {}  # id bytes -> the first 512 bytes of every datagram sent with that id
    replies = []

    def drain():
        while True:
            try:
                replies.append(c.recv())
            except socket.timeout:
                return

    deadline = time.monotonic() + 20
    for i in range(300):
        if time.monotonic() > deadline:
            break
        if i % 3 == 0:
            data = bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 700)))
        else:
            data = bytearray(rng.choice(seeds))
            for _ in range(rng.randint(1, 6)):
                data[rng.randrange(len(data))] = rng.getrandbits(8)
            data = bytes(data) + bytes(rng.getrandbits(8) for _ in range(rng.choice([0, 0, 5, 600])))
        sent.setdefault(data[:2], []).append(data[:512])
        c.send(data)
        drain()
    c.sock.settimeout(0.5)
    drain()

    def fits(reply, query):
        if reply[2] != 0x81:
            return False
        if reply[3] == 0x85:  # REFUSED: header and perhaps the OPT record
            return len(reply) in (12, 23)
        # NXDOMAIN: the query's own question plus the 63-byte SOA record and perhaps the OPT record.
        tail = 63 + (11 if reply[11] == 1 else 0)
        question = reply[12:len(reply) - tail]
        return reply[3] == 0x83 and len(question) >= 5 and query[12:12 + len(question)] == question

    assert replies, "nothing was answered"
    for reply in replies:
        assert len(reply) <= 512
        assert any(fits(reply, q) for q in sent.get(reply[:2], [])), reply.hex()
    # The server is still serving.
    c.sock.settimeout(3)
    assert c.ask(raw_query(0x0B0B, "still.alive.test"))[:2] == b"\x0b\x0b"


# ---------------------------------------------------------------------------------------- crafted TCP

def test_tcp_two_framed_queries_in_order(sink, ingest):
    start_dns(sink, ingest)
    with tcp_connect() as s:
        port = s.getsockname()[1]
        # Both frames in one write: the replies must still come back one per frame, in order.
        q1 = raw_query(0x0101, "one.tcp.test", 1, True)
        q2 = raw_query(0x0202, "two.tcp.test", 255, False)
        s.sendall(struct.pack(">H", len(q1)) + q1 + struct.pack(">H", len(q2)) + q2)
        (l1,) = struct.unpack(">H", recv_exact(s, 2))
        assert_nxdomain(recv_exact(s, l1), 0x0101, wire_name("one.tcp.test") + b"\x00\x01\x00\x01", True)
        (l2,) = struct.unpack(">H", recv_exact(s, 2))
        assert recv_exact(s, l2) == expected_refused(0x0202, False)
    check_event(wait_event(ingest, "one.tcp.test"), "one.tcp.test", 1, "A", "tcp", port)
    check_event(wait_event(ingest, "two.tcp.test"), "two.tcp.test", 255, "ANY", "tcp", port)


def test_tcp_largest_frame_gets_the_fixed_reply(sink, ingest):
    """A 65535-byte message: parsed whole, answered with the same small reply as a short one."""
    start_dns(sink, ingest)
    name = "big.frame.test"
    q = raw_query(0x6161, name, 1)
    # Announce an additional record so the parser walks the padding; the OPT at the very end counts.
    big = q[:10] + struct.pack(">H", 2) + q[12:]
    filler = 65535 - len(big) - 11 - 11
    big += b"\x00" + struct.pack(">HHIH", 16, 1, 0, filler) + b"p" * filler + OPT
    assert len(big) == 65535
    with tcp_connect() as s:
        reply = tcp_ask(s, big)
    assert_nxdomain(reply, 0x6161, wire_name(name) + b"\x00\x01\x00\x01", True)
    wait_event(ingest, name)


def test_tcp_bad_frames_end_only_their_connection(sink, ingest):
    proc = start_dns(sink, ingest)
    with tcp_connect() as keep:
        # A malformed message in a good frame: no reply, connection stays.
        bad = struct.pack(">HHHHHH", 9, 0, 1, 0, 0, 0) + b"\x45" + b"z" * 20
        keep.sendall(struct.pack(">H", len(bad)) + bad)
        assert_nxdomain(tcp_ask(keep, raw_query(0x0C0C, "after-bad.tcp.test")), 0x0C0C,
                        wire_name("after-bad.tcp.test") + b"\x00\x01\x00\x01", False)
        wait_logs(proc, "Failed to parse TCP DNS query", e="InvalidLabel")

        # A length prefix of 11 closes that connection, silently.
        with tcp_connect() as short:
            short_port = short.getsockname()[1]
            short.sendall(struct.pack(">H", 11) + b"\x00" * 11)
            short.settimeout(3)
            # The 11 bytes are never read, so the close may come as a reset.
            try:
                assert short.recv(100) == b""
            except ConnectionResetError:
                pass
        # Half a message, then the client leaves: logged at DEBUG.
        with tcp_connect() as half:
            port = half.getsockname()[1]
            q = raw_query(0x0D0D, "half.tcp.test")
            half.sendall(struct.pack(">H", len(q)) + q[: len(q) // 2])
            half.shutdown(socket.SHUT_WR)
            half.settimeout(3)
            assert half.recv(100) == b""
        log = wait_logs(proc, "TCP connection error", src=f"127.0.0.1:{port}")[0]
        assert log["level"] == "DEBUG" and log["fields"]["e"]

        # The first connection is untouched by the others.
        assert_nxdomain(tcp_ask(keep, raw_query(0x0E0E, "still.tcp.test")), 0x0E0E,
                        wire_name("still.tcp.test") + b"\x00\x01\x00\x01", False)
    assert events_for(ingest, "half.tcp.test") == []
    assert len(find_logs(proc, "TCP connection error")) == 1
    assert find_logs(proc, "TCP connection error", src=f"127.0.0.1:{short_port}") == []


def test_tcp_idle_and_stalled_clients_are_disconnected_silently(sink, ingest):
    """5 seconds for the next length prefix, and 5 seconds again for the message it announces."""
    proc = start_dns(sink, ingest)
    with tcp_connect() as idle, tcp_connect() as stalled:
        tcp_ask(idle, raw_query(1, "idle.tcp.test"))
        q = raw_query(2, "stalled.tcp.test")
        stalled.sendall(struct.pack(">H", len(q)) + q[:5])
        start = time.monotonic()
        for s in (idle, stalled):
            s.settimeout(9)
            assert s.recv(100) == b""
            waited = time.monotonic() - start
            assert 4.0 <= waited <= 8.0, waited
    assert find_logs(proc, "TCP connection error") == []
    assert events_for(ingest, "stalled.tcp.test") == []


def test_tcp_duplicate_and_rate_logs(sink, ingest):
    proc = start_dns(sink, ingest)
    with tcp_connect() as s:
        tcp_ask(s, raw_query(1, "dup.tcp.test"))
        q = raw_query(2, "dup.tcp.test")
        s.sendall(struct.pack(">H", len(q)) + q)
        assert tcp_ask(s, raw_query(3, "after.tcp.test"))[:2] == b"\x00\x03"
    wait_logs(proc, "Rate limited (TCP)", qname="dup.tcp.test")
    # Events are shipped in order: once the last one is in, the first is too.
    wait_event(ingest, "after.tcp.test")
    assert len(events_for(ingest, "dup.tcp.test")) == 1


# ---------------------------------------------------------------------------------------- start-up

def test_tcp_disabled(sink, ingest, udp):
    proc = start_dns(sink, ingest, tcp=False)
    wait_logs(proc, "DNS server listening (UDP)", addr="0.0.0.0:53")
    assert find_logs(proc, "DNS server listening (TCP)") == []
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", DNS_PORT), timeout=3)
    assert udp().ask(raw_query(5, "udp-only.test"))[:2] == b"\x00\x05"


def test_listening_logs(sink, ingest):
    proc = start_dns(sink, ingest)
    wait_logs(proc, "DNS server listening (UDP)", addr="0.0.0.0:53")
    wait_logs(proc, "DNS server listening (TCP)", addr="0.0.0.0:53")


def test_port_in_use_fails_start(sink, ingest):
    blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    blocker.bind(("0.0.0.0", DNS_PORT))
    try:
        proc = sink(["dns"], ingest=ingest, wait=False)
        assert proc.wait_exit() == 1
        assert "Error: " in proc.stderr_text() and "AddrInUse" in proc.stderr_text()
        assert proc.find_logs("DNS server listening (UDP)") == []
    finally:
        blocker.close()
