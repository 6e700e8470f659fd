"""Descriptor exhaustion: the server under a small open-file limit, flooded with idle connections."""
import os
import socket
import time

import dns.message
import dns.rcode
import pytest

from conftest import BIN, IngestReceiver, SinkProcess, base_env

ACCEPT_ERRORS = ("HTTP beacon accept error", "Accept error", "TCP accept error", "Health check accept error")
REDIS_AUTH = b"*3\r\n$4\r\nAUTH\r\n$8\r\ntw_flood\r\n$6\r\nsecret\r\n"
FLOOD = 400
HOLD = 10.0


class CountingSinkProcess(SinkProcess):
    """Counts accept-error lines instead of keeping them, so a server that floods its log cannot
    flood the test's memory; every other line is kept as usual."""

    KEEP = 20

    def __init__(self, cmd, env):
        self.accept_errors = []  # the first KEEP of them, raw
        self.accept_error_count = 0
        super().__init__(cmd, env)

    def _pump(self, stream, sink):
        if sink is not self._lines:
            return super()._pump(stream, sink)
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                if any('"message":"%s"' % m in line for m in ACCEPT_ERRORS):
                    self.accept_error_count += 1
                    if len(self.accept_errors) < self.KEEP:
                        self.accept_errors.append(line)
                else:
                    sink.append(line)
                self._cond.notify_all()


def start_limited(nofile, ingest, args=("all",)):
    cmd = ["prlimit", "--nofile=" + nofile, "--", BIN, "--json-logs", "--node-id", "test-node",
           "--ingest-url", ingest.url, *args]
    proc = CountingSinkProcess(cmd, base_env())
    try:
        proc.wait_listening(9090)
    except BaseException:
        proc.stop()
        raise
    return proc


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        after_name = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; the list starts at field 3, the state.
    return (int(after_name[11]) + int(after_name[12])) / os.sysconf("SC_CLK_TCK")


def soft_nofile(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise AssertionError("no open-file limit in /proc/%d/limits" % pid)


def dns_query(name, timeout=3):
    q = dns.message.make_query(name, "A", use_edns=False)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(q.to_wire(), ("127.0.0.1", 53))
        return dns.message.from_wire(s.recv(4096))


@pytest.mark.parametrize("nofile,soft,hard", [("256:256", 256, 256), ("256:2048", 256, 2048)])
def test_soft_open_file_limit_is_raised_to_the_hard_one(nofile, soft, hard):
    receiver = IngestReceiver()
    proc = start_limited(nofile, receiver, args=("tcp",))
    try:
        line = proc.wait_log("Open file limit set to the hard limit")
        assert line["level"] == "INFO" and line["target"] == "lurkmere_sink"
        assert line["fields"] == {"message": "Open file limit set to the hard limit", "soft_at_start": soft,
                                  "hard": hard}
        assert soft_nofile(proc.proc.pid) == hard
        # Logged before any listener is sized from it.
        proc.wait_log("TCP lurkmere sink listening")
        messages = [e["fields"]["message"] for e in proc.logs()]
        assert messages.index("Open file limit set to the hard limit") < messages.index("Health check server listening")
    finally:
        proc.stop()
        receiver.close()


def test_idle_flood_under_a_small_descriptor_limit():
    receiver = IngestReceiver()
    proc = start_limited("256:256", receiver)
    conns = []
    try:
        for port, udp in ((80, False), (6379, False), (53, True)):
            proc.wait_listening(port, udp=udp)
        # A first event before the flood: a shipper that keeps its connection has it open by now.
        assert dns_query("before.flood.test").rcode() == dns.rcode.NXDOMAIN
        receiver.wait_matching(lambda e: e.get("qname") == "before.flood.test")

        for _ in range(FLOOD):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", 80))
            conns.append(s)
        # The kernel completes every handshake; the server runs out of descriptors part-way through.
        deadline = time.monotonic() + 10
        while proc.accept_error_count == 0:
            assert time.monotonic() < deadline, "the server never ran out of descriptors"
            time.sleep(0.02)
        start_cpu, start = cpu_seconds(proc.proc.pid), time.monotonic()
        # A connection waiting on another port makes that listener fail and back off too.
        waiting = socket.create_connection(("127.0.0.1", 6379))

        time.sleep(1)
        assert dns_query("during.flood.test").rcode() == dns.rcode.NXDOMAIN
        time.sleep(max(0.0, start + HOLD - time.monotonic()))
        cpu = cpu_seconds(proc.proc.pid) - start_cpu
        errors = proc.accept_error_count

        for s in conns + [waiting]:
            s.close()
        conns = []
        flood_end = time.monotonic()
        with socket.create_connection(("127.0.0.1", 6379), timeout=5) as s:
            s.sendall(REDIS_AUTH)
            assert s.recv(4096).startswith(b"-")
        login = receiver.wait_matching(lambda e: e.get("username") == "tw_flood", timeout=3)
        login_after = time.monotonic() - flood_end
        # Every socket of port 80's group was backing off: the longest pause is a second.
        with socket.create_connection(("127.0.0.1", 80), timeout=5) as s:
            s.sendall(b"GET /afterflood1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            assert s.recv(4096).startswith(b"HTTP/1.1 200")
        receiver.wait_matching(lambda e: e.get("qname") == "afterflood1", timeout=3)
        beacon_after = time.monotonic() - flood_end

        print("flood of %d for %.0f s: server CPU %.2f s, %d accept-error lines; shipped after the flood: "
              "login %.2f s, beacon %.2f s" % (FLOOD, HOLD, cpu, errors, login_after, beacon_after))
        assert cpu < 1.0, "server CPU time over %.0f s of flood: %.2f s" % (HOLD, cpu)
        assert errors <= 200, "%d accept-error lines; first: %s" % (errors, proc.accept_errors[:3])
        assert login[0]["protocol"] == "redis" and login_after < 3.0
        assert beacon_after < 3.0
        # The first line of a run stands alone; the later ones count what they stand for.
        first = [l for l in proc.accept_errors if "HTTP beacon accept error" in l]
        assert '"repeated"' not in first[0] and "Too many open files" in first[0]
        assert any('"repeated"' in l for l in proc.accept_errors[1:]), proc.accept_errors
        # No descriptor is left for a new connection: this event leaves over the one the shipper
        # opened before the flood and kept.
        proc.wait_log("DNS query received", qname="during.flood.test")
        receiver.wait_matching(lambda e: e.get("qname") == "during.flood.test", timeout=3)
        assert not proc.find_logs("Task ended by an exception")
        assert proc.returncode is None
    finally:
        for s in conns:
            s.close()
        proc.stop()
        receiver.close()
