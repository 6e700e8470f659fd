"""Peers that stall (say nothing, stop halfway, never read) against the ports that must not keep
them: the beacon (80), health (9090), SSH (22) and a line protocol (SMTP, 25). Every such peer of
the first test is opened at once, so the suite waits out the 30-second time-outs only once."""
import base64
import os
import select
import socket
import subprocess
import threading
import time

import pytest

from conftest import IngestReceiver, start_sink
from helpers import run_paramiko

TIMEOUT = 30  # health and beacon request heads, the SSH credential wait, SMTP reads
SLACK = 5


@pytest.fixture(scope="module")
def server():
    receiver = IngestReceiver()
    proc = start_sink(["all"], ingest=receiver)
    try:
        for port in (80, 22, 25, 6379):
            proc.wait_listening(port)
        yield proc, receiver
    finally:
        proc.stop()
        receiver.close()


def read_response(sock):
    """One whole HTTP response with a Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        assert chunk, "closed before a response: %r" % data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        body += sock.recv(65536)
    return head


def wait_closed(sock, limit):
    """Reads and drops what the server sends until it closes; the time of the close, or None."""
    sock.settimeout(limit)
    try:
        while sock.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return None
    return time.monotonic()


HEAD = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
HALF_HEAD = b"GET /abcd1234 HTTP/1.1\r\nHost: x\r\nUser-"

# name, port, bytes sent on opening, whether a whole answer is read first (the wait then runs from
# the answer: an idle keep-alive connection).
SILENT = [
    ("beacon, nothing sent", 80, b"", False),
    ("beacon, half a request head", 80, HALF_HEAD, False),
    ("beacon, idle after an answer", 80, HEAD, True),
    ("health, nothing sent", 9090, b"", False),
    ("health, half a request head", 9090, HALF_HEAD, False),
    ("health, idle after an answer", 9090, HEAD, True),
    ("ssh, nothing sent", 22, b"", False),
    ("ssh, only the identification line", 22, b"SSH-2.0-OpenSSH_9.2p1\r\n", False),
]


def silent_peer(port, payload, answer_first, out):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    out["peer"] = "127.0.0.1:%d" % s.getsockname()[1]
    start = time.monotonic()
    if payload:
        s.sendall(payload)
    if answer_first:
        assert read_response(s).startswith(b"HTTP/1.1 200 OK")
        start = time.monotonic()
    out["held"] = (wait_closed(s, TIMEOUT + 20) or float("inf")) - start
    s.close()


def smtp_unread(user, out):
    """AUTH LOGIN with a user name, then 4 MB of NOOPs, never reading a reply."""
    s = socket.create_connection(("127.0.0.1", 25), timeout=5)
    s.setblocking(False)
    data = (b"AUTH LOGIN\r\n" + base64.b64encode(user.encode()) + b"\r\n*\r\n" +
            b"NOOP\r\n" * (4 * 1024 * 1024 // 6))
    sent, last, give_up = 0, time.monotonic(), time.monotonic() + 20
    while sent < len(data) and time.monotonic() < give_up:
        try:
            sent += s.send(data[sent:sent + 65536])
            last = time.monotonic()
        except BlockingIOError:
            if time.monotonic() - last > 2:
                break  # the server has stopped reading
            select.select([], [s], [], 0.2)
        except OSError:
            break
    out["sent"] = sent
    # The replies stay unread: the close is seen as a reset or a hang-up, not by reading.
    poller = select.poll()
    poller.register(s, select.POLLRDHUP | select.POLLERR | select.POLLHUP)
    events = poller.poll((TIMEOUT + 20) * 1000)
    out["held"] = (time.monotonic() if events else float("inf")) - last
    s.close()


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def test_stalled_peers_are_closed_within_their_time_outs(server):
    proc, receiver = server
    pid = proc.proc.pid
    # The shipper keeps one connection to the receiver open once it has shipped; open it first so
    # the count below compares like with like.
    user = b"tw_stalled_prime"
    with socket.create_connection(("127.0.0.1", 6379), timeout=5) as s:
        s.sendall(b"*3\r\n$4\r\nAUTH\r\n$%d\r\n%s\r\n$6\r\nsecret\r\n" % (len(user), user))
        s.recv(100)
    receiver.wait_matching(lambda e: e.get("username") == user.decode())
    time.sleep(0.5)
    fds_before = fd_count(pid)

    results = {name: {} for name, *_ in SILENT}
    threads = [threading.Thread(target=silent_peer, args=(port, payload, answer, results[name]))
               for name, port, payload, answer in SILENT]
    smtp = {}
    threads.append(threading.Thread(target=smtp_unread, args=("tw_unread_smtp", smtp)))
    ssh = {}
    threads.append(threading.Thread(target=lambda: ssh.update(run_paramiko("kex_then_silent"))))
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT + 30)
    assert not any(t.is_alive() for t in threads)

    for name, *_ in SILENT:
        held = results[name]["held"]
        assert TIMEOUT - 1 <= held <= TIMEOUT + SLACK, (name, held)
    # The SSH ones ended as the credential wait does.
    for name in ("ssh, nothing sent", "ssh, only the identification line"):
        entry = proc.wait_log("Connection handling failed", peer_addr=results[name]["peer"], protocol="ssh")
        assert entry["fields"]["e"] == 'InvalidProtocol("No SSH auth received")'

    # A finished key exchange does not keep the connection either.
    assert ssh["kex_done"] < 5 and ssh["active"] is False, ssh
    assert TIMEOUT - 1 <= ssh["closed_after"] <= TIMEOUT + SLACK, ssh

    # The client that never read was let go one read time-out after its last byte, and the user
    # name it had given was still reported.
    assert smtp["sent"] > 0 and 20 <= smtp["held"] <= TIMEOUT + SLACK, smtp
    (event,) = receiver.wait_matching(lambda e: e.get("username") == "tw_unread_smtp", timeout=5)
    assert event["protocol"] == "smtp" and event["raw_params"] == {"user": "tw_unread_smtp"}

    # No descriptor outlived its connection (libssh's included).
    settle = time.monotonic() + 10
    while fd_count(pid) > fds_before and time.monotonic() < settle:
        time.sleep(0.2)
    assert fd_count(pid) <= fds_before


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def test_health_never_buffers_a_request_body(server):
    proc, _ = server
    pid = proc.proc.pid
    head = b"POST /ready HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"
    body = b"b" * (900 * 1024)
    socks = []
    lock = threading.Lock()

    def push():
        s = socket.create_connection(("127.0.0.1", 9090), timeout=10)
        with lock:
            socks.append(s)
        try:
            s.sendall(head)
            s.sendall(body)
        except OSError:
            pass  # the server answers after the head and closes: the rest of the body is refused

    push()  # one first, so that what a connection costs once is in the baseline
    time.sleep(0.5)
    before = rss_kib(pid)
    threads = [threading.Thread(target=push) for _ in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    time.sleep(0.5)
    grown = rss_kib(pid) - before
    assert grown < 8 * 1024, "RSS grew by %d KiB" % grown

    # Health still answers, and every one of those connections was closed after its answer.
    out = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:9090/health"],
                         capture_output=True, timeout=10).stdout
    assert out == b"200"
    for s in socks:
        s.settimeout(5)
        got = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except ConnectionResetError:
            pass
        assert got == b"" or got.startswith(b"HTTP/1.1 200 OK\r\n"), got[:200]
        if got:
            assert b"Connection: close" in got, got
        s.close()
