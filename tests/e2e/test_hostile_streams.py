"""Malformed and oversized streams sent to the emulators: each ends only its own session, with the
error it deserves, while the listener and the other sessions go on serving."""
import socket
import subprocess
import threading

import pytest

from conftest import tcp_exchange
from helpers import (ADMIN_REPLY, DOCKER_REPLY, event_for, mongo_header, recv_exact, recv_until_close, run,
                     server_challenge)


def send_hostile(port, payload, results, i):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            try:
                s.sendall(payload)
                while s.recv(65536):
                    pass
            except OSError:
                pass
        results[i] = True
    except OSError:
        results[i] = False


def test_oversized_streams_end_their_own_sessions(tcp_sink):
    sink, ingest = tcp_sink
    big = {
        3306: b"\xff\xff\xff\x01" + b"a" * 100_000,
        6379: b"*2\r\n$4\r\nAUTH\r\n$200000\r\n" + b"a" * 100_000,
        11211: b"g" * 100_000,
        5432: b"\x00\x01\x11\x70" + b"\x00\x03\x00\x00" + b"a" * 100_000,
    }
    results = [None] * (4 * len(big))
    threads = [threading.Thread(target=send_hostile, args=(port, payload, results, i))
               for i, (port, payload) in enumerate(list(big.items()) * 4)]
    for t in threads:
        t.start()
    # A login in the middle of the flood is still served.
    with socket.create_connection(("127.0.0.1", 11211), timeout=5) as s:
        s.sendall(b"get tw_during_flood\r\n")
        assert s.recv(100) == b"ERROR\r\n"
    for t in threads:
        t.join(10)
    assert all(results), results
    event_for(ingest, "tw_during_flood")
    for proto in ("mysql", "redis", "memcached"):
        line = sink.wait_log("Connection handling failed", protocol=proto,
                             e='InvalidProtocol("Message exceeds the 65536-byte limit")')
        assert line is not None
    assert sink.wait_log("Connection handling failed", protocol="postgresql",
                         e='InvalidProtocol("Invalid message length")') is not None


STREAMS_BESIDE_A_LOGIN = [
    # port, bytes, debug text of the session error
    (27017, mongo_header(-1, 1, 2013) + b"A" * (70 * 1024),
     'InvalidProtocol("Message exceeds the 65536-byte limit")'),
    (9200, b"GET / HTTP/1.1\r\n" + b"X" * (70 * 1024), 'InvalidProtocol("Message exceeds the 65536-byte limit")'),
    (9200, b"GET / HTTP/1.1\r\nUser-Agent: \xff\r\n\r\n", 'InvalidProtocol("Invalid UTF-8")'),
    (1433, b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"Z" * 506, 'InvalidProtocol("Unknown TDS packet type: 0x16")'),
    (1433, b"\x10\x01\x01\x00", "Incomplete"),
]


@pytest.mark.parametrize("port,payload,error", STREAMS_BESIDE_A_LOGIN,
                         ids=["mongo_oversized", "es_oversized", "es_utf8", "tds_tls", "tds_short"])
def test_hostile_stream_ends_only_its_own_session(tcp_sink, port, payload, error):
    proc, receiver = tcp_sink
    # A real login runs while the hostile stream is being handled and must still be answered.
    result = {}

    def honest():
        result["out"] = subprocess.run(["curl", "-sS", "-u", "tw_side_%d:x" % port, "-o", "/dev/null", "-w",
                                        "%{http_code}", "http://127.0.0.1:9200/"],
                                       capture_output=True, text=True, timeout=30).stdout

    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        side = threading.Thread(target=honest)
        side.start()
        try:
            s.sendall(payload)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may end the session before it has taken everything
        s.settimeout(10)
        got = b""
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    break
                got += data
        except ConnectionResetError:
            pass
        local_port = s.getsockname()[1]
        side.join()
    assert got == b""  # no reply to any of these
    log = proc.wait_log("Connection handling failed", peer_addr="127.0.0.1:%d" % local_port)
    assert log["fields"]["e"] == error
    assert result["out"] == "401"
    event_for(receiver, "tw_side_%d" % port, "elasticsearch")


def test_bad_streams_end_only_their_own_session(tcp_sink):
    proc, receiver = tcp_sink
    hostile = [
        (21, b"A" * 70000),                              # a line that never ends
        (23, b"C" * 70000),                              # a line that never ends
        (23, b"\xff\xfa\x18" + b"x" * 70000),            # a subnegotiation that never ends
        (3389, b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc"),  # TLS where a TPKT belongs
        (445, b"\x00\x00\x00\x10GET / HTTP/1.1"),         # not SMB
        (25, b"AUTH LOGIN\r\n" + b"B" * 70000),          # an endless response line
    ]
    for port, payload in hostile:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            try:
                s.sendall(payload)
                s.settimeout(5)
                recv_until_close(s)
            except (BrokenPipeError, ConnectionResetError):
                pass
    proc.wait_log("Connection handling failed", protocol="rdp", e='InvalidProtocol("Not a TPKT packet")')
    proc.wait_log("Connection handling failed", protocol="smb", e='InvalidProtocol("Not an SMB packet")')
    for protocol in ("ftp", "telnet", "smtp"):
        proc.wait_log("Connection handling failed", protocol=protocol,
                      e='InvalidProtocol("Message exceeds the 65536-byte limit")')
    proc.wait_log("Connection handling failed", protocol="telnet",
                  e='InvalidProtocol("Telnet subnegotiation exceeds the 4096-byte limit")')
    # The emulators still serve the next client.
    with socket.create_connection(("127.0.0.1", 23), timeout=5) as s:
        assert recv_exact(s, 29) == b"\r\nWelcome to server.\r\nlogin: "
        s.sendall(b"tw_after_abuse\r\n")
        assert recv_exact(s, 10) == b"Password: "
        s.sendall(b"x\r\n")
        assert recv_until_close(s) == b"\r\nLogin incorrect\r\n"
    assert event_for(receiver, "tw_after_abuse", "telnet")["raw_params"]["password"] == "x"
    assert proc.returncode is None


STREAMS_BESIDE_AN_IDLE_SESSION = [
    (8080, b"GET /\xff HTTP/1.1\r\n\r\n", 'InvalidProtocol("Invalid UTF-8")', "http_admin"),
    (8080, b"A" * 70000, 'InvalidProtocol("Message exceeds the 65536-byte limit")', "http_admin"),
    (2375, b"GET / HTTP/1.1\nHost: x\n\n", 'InvalidProtocol("Connection closed")', "docker_api"),
    (2375, b"\xc3\x28", 'InvalidProtocol("Invalid UTF-8")', "docker_api"),
    (389, b"GET / HTTP/1.1\r\n\r\n", 'InvalidProtocol("Not an LDAP message")', "ldap"),
    (389, bytes.fromhex("3084000000050201014200"), 'InvalidProtocol("Unsupported BER length")', "ldap"),
    (389, bytes.fromhex("300c020101"), "Incomplete", "ldap"),
    (5900, b"SSH-2.0-OpenSSH_9.2p1\r\n", 'InvalidProtocol("Not RFB protocol")', "vnc"),
    (5900, b"RFB 00", "Incomplete", "vnc"),
]


@pytest.mark.parametrize("port,payload,error,protocol", STREAMS_BESIDE_AN_IDLE_SESSION)
def test_hostile_streams_end_only_their_own_session(tcp_sink, port, payload, error, protocol):
    proc, receiver = tcp_sink
    # A second, idle connection to the same port stays open throughout.
    idle = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
            local = s.getsockname()[1]
            got = b""
            try:
                s.sendall(payload)
                if error == 'InvalidProtocol("Connection closed")':
                    s.shutdown(socket.SHUT_WR)
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            except (ConnectionResetError, BrokenPipeError):
                pass  # the session ended with unread bytes behind it
        greeting = b"RFB 003.008\n" if port == 5900 else b""
        assert got == greeting  # no reply to bad input
        proc.wait_log("Connection handling failed", protocol=protocol, peer_addr="127.0.0.1:%d" % local, e=error)
        # The listener and the other sessions are untouched: a real login on the port still works.
        if port == 8080:
            r = run(["curl", "-s", "-i", "-u", "tw_after:x", "http://127.0.0.1:8080/"])
            assert r.stdout == ADMIN_REPLY
        elif port == 2375:
            assert tcp_exchange(2375, b"GET /tw_after/info HTTP/1.1\r\n\r\n") == DOCKER_REPLY
        elif port == 389:
            r = run(["ldapwhoami", "-x", "-H", "ldap://127.0.0.1", "-D", "tw_after", "-w", "x"])
            assert r.returncode == 49
        else:
            server_challenge()
        # The idle session is still waiting: nothing but a greeting, and not closed.
        idle.setblocking(False)
        if greeting:
            assert idle.recv(64, socket.MSG_PEEK) == greeting
        else:
            with pytest.raises(BlockingIOError):
                idle.recv(64, socket.MSG_PEEK)
    finally:
        idle.close()
