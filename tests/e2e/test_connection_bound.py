"""One source's share of the connections, and the memory a flood of connections leaves behind."""
import resource
import selectors
import socket
import time

import pytest

from conftest import IngestReceiver, start_sink
from test_telemetry_memory import rss_bytes

REFUSED = "Connection refused: too many from one source"
BOUND = 512
MB = 1000 * 1000


@pytest.fixture(autouse=True)
def descriptors():
    """Thousands of client sockets: the test process's own open-file limit is raised to its hard one."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 10000:
        pytest.skip("open-file hard limit %d is under the 10,000 these tests hold" % hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def open_idle(port, count, source="127.0.0.1"):
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.bind((source, 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        socks.append(s)
    return socks


def closed_by_server(s):
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


def redis_login(user, source, timeout=5):
    """A Redis AUTH from `source`: the server's answer, b"" when it closed the connection instead."""
    frame = b"*3\r\n$4\r\nAUTH\r\n$%d\r\n%s\r\n$2\r\npw\r\n" % (len(user), user)
    with socket.create_connection(("127.0.0.1", 6379), timeout=timeout, source_address=(source, 0)) as s:
        try:
            s.sendall(frame)
            return s.recv(4096)
        except (ConnectionResetError, BrokenPipeError):
            return b""


def settle_closed(socks, want, keep_alive, timeout=15):
    """Waits (at most `timeout` s) until `want` of the sockets have been closed by the server,
    sending a byte to the rest every 2 s so that no read time-out ends them meanwhile; returns
    (closed, still open)."""
    deadline = time.monotonic() + timeout
    closed, live = [], list(socks)
    next_drip = time.monotonic() + 2
    while True:
        still = []
        for s in live:
            (closed if closed_by_server(s) else still).append(s)
        live = still
        if len(closed) >= want or time.monotonic() > deadline:
            break
        if time.monotonic() >= next_drip:
            for s in live:
                keep_alive(s)
            next_drip += 2
        time.sleep(0.05)
    return closed, live


def keep(socks):
    for s in socks:
        drip(s)


def drip(s, byte=b"a"):
    try:
        s.send(byte)
    except OSError:  # full, or closed by the server: the next look sees which
        pass


@pytest.mark.parametrize("args, ports, source", [
    # Every listener of the node counts towards one bound: service ports, beacon, DNS, health.
    (["all"], (6379, 9200, 80, 53, 9090), "127.0.0.1"),
    # A listener on :: sees IPv4 peers as mapped addresses: the same source.
    (["tcp", "-b", "::"], (6379, 9200, 6379, 9200, 9090), "127.0.0.1"),
], ids=["all-listeners", "mapped-ipv4"])
def test_a_source_over_its_bound_is_closed_while_another_is_answered(args, ports, source):
    receiver = IngestReceiver()
    proc = start_sink(args, ingest=receiver)
    held = []
    try:
        for port in ports:
            proc.wait_listening(port, udp=False)
        started = time.monotonic()
        # 600 to two service ports: 88 over the bound, closed as they come.
        held = open_idle(ports[0], 300, source) + open_idle(ports[1], 300, source)
        closed, held = settle_closed(held, 600 - BOUND, drip)
        assert len(closed) == 600 - BOUND and len(held) == BOUND
        # Now that the source holds its 512, one more to each of the other listeners is closed too.
        extra = [open_idle(port, 1, source)[0] for port in ports[2:]]
        closed_extra, _ = settle_closed(extra, len(extra), drip)
        assert len(closed_extra) == len(extra)
        # The same source gets no login in either.
        keep(held)
        assert redis_login(b"tw_bound_same", source) == b""

        # Meanwhile another source is answered and its login shipped.
        t0 = time.monotonic()
        reply = redis_login(b"tw_bound_other", "127.0.0.2")
        answered = time.monotonic() - t0
        assert reply.startswith(b"-"), reply
        ev = receiver.wait_matching(lambda e: e.get("username") == "tw_bound_other")[0]
        assert ev["client_ip"] in ("127.0.0.2", "::ffff:127.0.0.2")
        # Still holding every one of its 512 (the drip keeps them past the read time-out).
        _, still = settle_closed(held, 1, drip, timeout=0)
        assert len(still) == BOUND
        keep(held)

        # A second after the first line, one more refusal has a line that counts those held back
        # since: together the lines count every refusal.
        first = proc.wait_log(REFUSED)
        assert first["target"] == "lurkmere_sink::tcp::server"
        time.sleep(1.1)
        assert redis_login(b"tw_bound_same", source) == b""
        refused = len(closed) + len(extra) + 2
        deadline = time.monotonic() + 10
        while sum(l["fields"]["count"] for l in proc.find_logs(REFUSED)) < refused:
            assert time.monotonic() < deadline, proc.find_logs(REFUSED)
            time.sleep(0.05)
        lines = proc.find_logs(REFUSED)
        elapsed = time.monotonic() - started
        assert sum(l["fields"]["count"] for l in lines) == refused
        assert 2 <= len(lines) <= elapsed + 1  # at most one a second
        assert lines[-1]["fields"]["count"] > 1
        for line in lines:
            assert line["level"] == "WARN"
            assert line["fields"]["source"] == "127.0.0.1"
        assert not any(e["level"] == "ERROR" for e in proc.logs())

        # Once they close, the source has its share back.
        for s in held + closed + extra:
            s.close()
        held = []
        deadline = time.monotonic() + 10
        while not redis_login(b"tw_bound_back", source).startswith(b"-"):
            assert time.monotonic() < deadline, "the source never got its connections back"
            time.sleep(0.1)
        receiver.wait_matching(lambda e: e.get("username") == "tw_bound_back")
        print("refused %d; another source answered in %.3f s; %d refusal lines" % (refused, answered, len(lines)))
        assert proc.returncode is None
    finally:
        for s in held:
            s.close()
        proc.stop()
        receiver.close()


CONNECTIONS = 8000
SOURCES = 20  # 400 each, under the bound
HOLD_BYTES = 60 * 1024
# An AUTH whose password never completes: the session keeps what came, just under its 64 KiB cap.
PARTIAL = b"*3\r\n$4\r\nAUTH\r\n$4\r\ntw_m\r\n$65000\r\n" + b"p" * (HOLD_BYTES - 40)


def test_memory_a_connection_flood_took_is_given_back():
    receiver = IngestReceiver()
    proc = start_sink(["tcp"], ingest=receiver)
    socks = []
    try:
        proc.wait_listening(6379)
        time.sleep(0.5)
        start = rss_bytes(proc.proc.pid)
        sel = selectors.DefaultSelector()
        pending = {}
        for i in range(CONNECTIONS):
            s = socket.socket()
            s.bind(("127.0.1.%d" % (1 + i % SOURCES), 0))
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", 6379))
            socks.append(s)
            pending[s] = memoryview(PARTIAL)
            sel.register(s, selectors.EVENT_WRITE)
        deadline = time.monotonic() + 60
        while pending and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=0.5):
                s = key.fileobj
                try:
                    n = s.send(pending[s])
                except BlockingIOError:
                    continue
                except OSError:
                    n = len(pending[s])
                pending[s] = pending[s][n:]
                if not pending[s]:
                    del pending[s]
                    sel.unregister(s)
        assert not pending, "%d connections could not send their bytes" % len(pending)
        # The server has read them once its RSS shows it (the sessions hold what they read).
        # A byte every 2 s keeps each session past its read time-out while the server catches up.
        peak = start
        deadline = time.monotonic() + 30
        next_drip = time.monotonic() + 2
        while peak < start + CONNECTIONS * HOLD_BYTES * 0.8 and time.monotonic() < deadline:
            time.sleep(0.1)
            peak = max(peak, rss_bytes(proc.proc.pid))
            if time.monotonic() >= next_drip:
                for s in socks:
                    drip(s, b"p")
                next_drip += 2
        assert peak >= start + CONNECTIONS * HOLD_BYTES * 0.8, "RSS %d -> %d: the flood was never held" % (start, peak)

        for s in socks:
            s.close()
        socks = []
        closed_at = time.monotonic()
        after = rss_bytes(proc.proc.pid)
        while after > start + 60 * MB and time.monotonic() < closed_at + 30:
            time.sleep(0.25)
            after = rss_bytes(proc.proc.pid)
        given_back_in = time.monotonic() - closed_at
        print("RSS %.1f MB at start, %.1f MB held by %d connections, %.1f MB %.1f s after they closed"
              % (start / MB, peak / MB, CONNECTIONS, after / MB, given_back_in))
        assert after <= start + 60 * MB
        # The server is still whole: a login is answered.
        assert redis_login(b"tw_after_flood", "127.0.0.1").startswith(b"-")
    finally:
        for s in socks:
            s.close()
        proc.stop()
        receiver.close()
