"""Client-side helpers the per-protocol modules share: finding and checking shipped events, running
a client, reading a socket, and the emulators' fixed replies that more than one module compares."""
import itertools
import json
import os
import socket
import struct
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
DEBIAN_PYTHON = "/usr/bin/python3"  # the interpreter python3-impacket is installed for

ADMIN_REPLY = (
    b"HTTP/1.1 401 Unauthorized\r\n"
    b'WWW-Authenticate: Basic realm="Admin Panel"\r\n'
    b"Content-Type: text/html\r\n"
    b"Content-Length: 12\r\n"
    b"Connection: close\r\n"
    b"\r\n"
    b"Unauthorized"
)
DOCKER_REPLY = (
    b"HTTP/1.1 200 OK\r\n"
    b"Content-Type: application/json\r\n"
    b"Server: Docker/24.0.7\r\n"
    b"Content-Length: 38\r\n"
    b"Connection: close\r\n"
    b"\r\n"
    b'{"message":"Docker daemon is running"}'
)


def first_event(receiver, pred, timeout=10):
    """The first shipped event for which pred holds."""
    return receiver.wait_matching(pred, timeout=timeout)[0]


def event_for(receiver, username, protocol=None, timeout=10):
    """The event of this user name (and protocol, if given); each test uses a user name of its own."""
    return first_event(
        receiver, lambda e: e.get("username") == username and protocol in (None, e.get("protocol")), timeout)


def check_envelope(ev, protocol, depth="interaction", absent=("database", "application", "qname", "qtype", "node_id")):
    """The fields every TCP detection carries, and those it must not (depth=None leaves depth unchecked)."""
    assert ev["protocol"] == protocol
    assert ev["detection_type"] == "LURKMERE_TRIGGERED"
    if depth is not None:
        assert ev["evidence_depth"] == depth
    assert ev["transport"] == "tcp"
    assert ev["client_ip"] == "127.0.0.1"
    assert isinstance(ev["client_port"], int) and 0 < ev["client_port"] < 65536
    for key in absent:
        assert key not in ev


_sentinels = itertools.count()


def ship_sentinel(receiver, timeout=10):
    """Makes a Redis login of a fresh tw_ user and waits until its event has been shipped.

    Events are shipped in the order they were queued, so once the sentinel, started after whatever
    a test checks did not happen, has arrived, anything queued before it has arrived too: the check
    that follows waits on this, not on a sleep.
    """
    user = b"tw_sentinel_%d" % next(_sentinels)
    payload = b"*3\r\n$4\r\nAUTH\r\n$%d\r\n%s\r\n$1\r\nx\r\n" % (len(user), user)
    with socket.create_connection(("127.0.0.1", 6379), timeout=timeout) as s:
        s.sendall(payload)
        recv_until_close(s)
    return event_for(receiver, user.decode(), "redis", timeout=timeout)


def run(cmd, timeout=30, **kwargs):
    """Runs a client to its end with its output captured; it reads nothing unless given input."""
    if "input" not in kwargs:
        kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(cmd, capture_output=True, timeout=timeout, **kwargs)


def run_tool(cmd, cwd, timeout=60):
    """A brute-force tool's stdout and stderr as one text."""
    r = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return (r.stdout + r.stderr).decode(errors="replace")


def write_list(path, items):
    path.write_text("".join(item + "\n" for item in items))
    return str(path)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def recv_until_close(sock):
    chunks = []
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def mongo_header(length, request_id, op_code):
    return struct.pack("<iiii", length, request_id, 0, op_code)


def server_challenge():
    """A VNC session up to the challenge, answered wrongly: returns the server's 16-byte challenge."""
    with socket.create_connection(("127.0.0.1", 5900), timeout=5) as s:
        assert s.recv(12) == b"RFB 003.008\n"
        s.sendall(b"RFB 003.008\n")
        assert s.recv(2) == b"\x01\x02"
        s.sendall(b"\x02")
        challenge = recv_exact(s, 16)
        s.sendall(b"\0" * 16)
        failure = recv_until_close(s)
        assert failure == b"\x00\x00\x00\x01\x00\x00\x00\x15Authentication failed"
        return challenge


def paramiko_python():
    """An interpreter that can import paramiko: this one, else the system's (Debian's package)."""
    for exe in (sys.executable, "/usr/bin/python3"):
        if exe and subprocess.run([exe, "-c", "import paramiko"], capture_output=True).returncode == 0:
            return exe
    pytest.skip("paramiko is not installed (scripts/packages/emulator-clients.txt)")


def run_paramiko(scenario, port=22):
    """Runs one scenario of ssh_paramiko_client.py and returns what it reported."""
    r = subprocess.run(
        [paramiko_python(), os.path.join(HERE, "ssh_paramiko_client.py"), scenario, str(port)],
        capture_output=True, timeout=60,
    )
    assert r.returncode == 0, r.stderr.decode()
    return json.loads(r.stdout)
