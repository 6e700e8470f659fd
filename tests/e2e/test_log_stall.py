"""Standard output that nobody reads: the servers go on answering and shipping, and once the reader
resumes the log says how many lines it lost."""
import http.client
import json
import os
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import BIN, IngestReceiver, _listening, base_env
from helpers import run

ROUNDS = 20
CLIENT_TIMEOUT = 3
# About 1.5 MB of query lines, more than the pipe and the log buffer hold, and fewer events than the
# shipping queue holds, so that the logins behind them are shipped, however slowly the receiver takes them.
FILL_QUERIES = 8000


def dns_query(name, qid):
    header = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return header + labels + b"\x00" + struct.pack(">HH", 1, 1)


def two_cpus():
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("needs two CPUs")
    return "%d,%d" % (cpus[-2], cpus[-1])


class StalledStdout:
    """The sink in `all` mode, pinned to two CPUs, its standard output a pipe read only after resume()."""

    def __init__(self, receiver):
        self._read, write = os.pipe()
        cmd = ["taskset", "-c", two_cpus(), BIN, "--json-logs", "--node-id", "test-node",
               "--ingest-url", receiver.url, "all",
               "--rate-global", "1000000000", "--rate-per-ip", "1000000000", "--dedup-window", "0"]
        self.proc = subprocess.Popen(cmd, env=base_env(), stdout=write, stderr=subprocess.DEVNULL)
        os.close(write)
        self.lines = []
        self._cond = threading.Condition()

    def wait_listening(self, port, udp=False, timeout=10):
        deadline = time.monotonic() + timeout
        while not _listening(port, udp):
            assert self.proc.poll() is None, "server exited with %s" % self.proc.returncode
            assert time.monotonic() < deadline, "port %d not listening" % port
            time.sleep(0.02)

    def resume(self):
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        with os.fdopen(self._read, "rb") as stream:
            for raw in stream:
                try:
                    entry = json.loads(raw)
                except ValueError:
                    continue
                with self._cond:
                    self.lines.append(entry)
                    self._cond.notify_all()

    def wait_log(self, pred, timeout=30):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                hits = [e for e in self.lines if pred(e.get("fields", {}))]
                if hits:
                    return hits
                left = deadline - time.monotonic()
                assert left > 0, "no such log line in the last lines read: %r" % self.lines[-5:]
                self._cond.wait(left)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


@pytest.fixture
def stalled():
    receiver = IngestReceiver()
    sink = StalledStdout(receiver)
    try:
        for port, udp in ((9090, False), (6379, False), (53, True)):
            sink.wait_listening(port, udp)
        yield sink, receiver
    finally:
        sink.stop()
        receiver.close()


def redis_login(user):
    try:
        r = run(["redis-cli", "-h", "127.0.0.1", "-p", "6379", "--no-auth-warning", "--user", user, "-a", "pw",
                 "GET", "k"], timeout=CLIENT_TIMEOUT, text=True)
    except subprocess.TimeoutExpired:
        return False
    return "invalid password" in r.stdout + r.stderr


def health_get():
    try:
        conn = http.client.HTTPConnection("127.0.0.1", 9090, timeout=CLIENT_TIMEOUT)
        conn.request("GET", "/health")
        ok = conn.getresponse().status == 200
        conn.close()
        return ok
    except OSError:
        return False


def dns_answered(sock, name, qid):
    sock.sendto(dns_query(name, qid), ("127.0.0.1", 53))
    try:
        reply = sock.recv(4096)
    except socket.timeout:
        return False
    return reply[:2] == struct.pack(">H", qid)


def test_unread_standard_output_never_stops_answering_or_shipping(stalled):
    sink, receiver = stalled
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
        # Fill the pipe and the log buffer with query lines, a window of queries in flight at a time.
        udp.settimeout(CLIENT_TIMEOUT)
        sent = answered = 0
        while sent < FILL_QUERIES:
            for _ in range(50):
                udp.sendto(dns_query("fill%d.stall.test" % sent, sent & 0xFFFF), ("127.0.0.1", 53))
                sent += 1
            try:
                for _ in range(50):
                    udp.recv(4096)
                    answered += 1
            except socket.timeout:
                break
        assert answered == FILL_QUERIES, "%d of %d fill queries answered" % (answered, sent)

        results = {"login": 0, "health": 0, "dns": 0}
        for i in range(ROUNDS):
            results["login"] += redis_login("tw_stall_%d" % i)
            results["health"] += health_get()
            results["dns"] += dns_answered(udp, "round%d.stall.test" % i, 0xF000 + i)
        assert results == {"login": ROUNDS, "health": ROUNDS, "dns": ROUNDS}
        users = {"tw_stall_%d" % i for i in range(ROUNDS)}
        shipped = receiver.wait_matching(lambda e: e.get("username") in users, n=ROUNDS, timeout=60)
        assert {e["username"] for e in shipped} == users

        sink.resume()
        # One report per gap: the writer may have met the full buffer before the write it is stuck in.
        reports = sink.wait_log(lambda f: f.get("message") == "Log lines dropped")
        for r in reports:
            assert r["level"] == "WARN" and r["target"] == "lurkmere_sink", r
            assert r["fields"]["dropped"] > 0, r

        # The server goes on, and its lines reach the reader again.
        assert redis_login("tw_stall_after")
        assert health_get()
        assert dns_answered(udp, "after.stall.test", 0xFFFF)
        sink.wait_log(lambda f: f.get("message") == "LURKMERE TRIGGERED" and f.get("username") == 'Some("tw_stall_after")')
        sink.wait_log(lambda f: f.get("message") == "DNS query received" and f.get("qname") == "after.stall.test")
