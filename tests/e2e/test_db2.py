"""MongoDB, SQL Server and Elasticsearch emulators against real clients.

Each client must see its own server's refusal, and the ingest receiver must get the event with
what the client sent.
"""
import socket
import struct
import subprocess
import threading
import time

import pymongo
import pymongo.errors
import pymssql
import pytest

from conftest import IngestReceiver, start_sink, tcp_exchange


@pytest.fixture(scope="module")
def env():
    receiver = IngestReceiver()
    proc = start_sink(["tcp"], ingest=receiver)
    for port in (27017, 1433, 9200):
        proc.wait_listening(port)
    # A port held by some other leftover server would make every test below talk to that one.
    time.sleep(0.2)
    assert proc.returncode is None, proc.stderr_text()
    proc.wait_log("TCP lurkmere sink listening", addr="0.0.0.0:27017")
    yield proc, receiver
    proc.stop()
    receiver.close()


def event_for(receiver, protocol, username, timeout=10):
    return receiver.wait_matching(lambda e: e.get("protocol") == protocol and e.get("username") == username,
                                  timeout=timeout)[0]


def common(ev, protocol):
    assert ev["protocol"] == protocol
    assert ev["detection_type"] == "LURKMERE_TRIGGERED"
    assert ev["evidence_depth"] == "interaction"
    assert ev["transport"] == "tcp"
    assert ev["client_ip"] == "127.0.0.1"
    assert "application" not in ev


@pytest.mark.parametrize("mechanism", ["SCRAM-SHA-1", "SCRAM-SHA-256"])
def test_pymongo_scram_login(env, mechanism):
    proc, receiver = env
    user = "tw_mongo_" + mechanism[-3:].replace("-", "")
    client = pymongo.MongoClient(
        "mongodb://%s:pw@127.0.0.1:27017/?authSource=sales&authMechanism=%s" % (user, mechanism),
        serverSelectionTimeoutMS=5000,
        connectTimeoutMS=5000,
    )
    try:
        with pytest.raises(pymongo.errors.OperationFailure) as failure:
            client.admin.command("ping")
    finally:
        client.close()
    assert failure.value.code == 18
    assert failure.value.details["codeName"] == "AuthenticationFailed"
    assert "Authentication failed." in str(failure.value)

    ev = event_for(receiver, "mongodb", user)
    common(ev, "mongodb")
    assert ev["database"] == "sales"
    raw = ev["raw_params"]
    assert raw["command"] == "saslStart"
    assert raw["mechanism"] == mechanism
    assert raw["user"] == user
    assert raw["op_code"] == "2013"
    assert "payload" not in raw  # the SCRAM payload is binary and is not kept


def test_tsql_login(env):
    proc, receiver = env
    run = subprocess.run(
        ["tsql", "-H", "127.0.0.1", "-p", "1433", "-U", "tw_tsql", "-P", "pw"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30,
    )
    out = run.stdout + run.stderr
    assert run.returncode != 0
    assert "Msg 18456" in out
    assert "Login failed for user." in out

    ev = event_for(receiver, "mssql", "tw_tsql")
    common(ev, "mssql")
    assert "database" not in ev
    assert ev["raw_params"] == {"tds_packet_type": "0x10", "username": "tw_tsql", "app_name": "TSQL"}


DEBIAN_PYTHON = "/usr/bin/python3"  # the interpreter python3-impacket is installed for

IMPACKET_LOGIN = """
import sys
from impacket import tds
ms = tds.MSSQL("127.0.0.1", 1433)
ms.connect()
print("accepted" if ms.login(None, sys.argv[1], sys.argv[2]) else "refused")
for error in ms.replies.get(tds.TDS_ERROR_TOKEN, []):
    print(error["Number"], error["MsgText"].decode("utf-16le"))
"""


def test_impacket_tds_login(env):
    # impacket checks the PRELOGIN answer's option table before it sends LOGIN7 (patator and
    # mssqlclient log in through it too).
    proc, receiver = env
    run = subprocess.run([DEBIAN_PYTHON, "-c", IMPACKET_LOGIN, "tw_impacket_tds", "Pw1"],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["refused", "18456 Login failed for user."], run.stdout
    ev = event_for(receiver, "mssql", "tw_impacket_tds")
    common(ev, "mssql")
    assert ev["raw_params"]["tds_packet_type"] == "0x10"
    assert ev["raw_params"]["username"] == "tw_impacket_tds"


def test_nmap_ms_sql_brute(env, tmp_path):
    # The host-rule form: Debian's nmap 7.93 fails in the script's port rule whatever the server.
    proc, receiver = env
    users, passwords = ["tw_nmap_sql1", "tw_nmap_sql2"], ["pwA", "pwB"]
    (tmp_path / "users").write_text("\n".join(users) + "\n")
    (tmp_path / "passwords").write_text("\n".join(passwords) + "\n")
    run = subprocess.run(
        ["nmap", "-Pn", "-n", "-sn", "--script", "ms-sql-brute", "--script-args",
         "mssql.instance-port=1433,userdb=%s,passdb=%s" % (tmp_path / "users", tmp_path / "passwords"),
         "127.0.0.1"],
        capture_output=True, text=True, timeout=60,
    )
    assert run.returncode == 0, run.stderr
    assert "Valid credentials" not in run.stdout and "ERROR" not in run.stdout, run.stdout
    for user in users:
        # Each password of the list, and nmap's own guesses besides.
        got = receiver.wait_matching(lambda e, u=user: e.get("protocol") == "mssql" and e.get("username") == u,
                                     n=len(passwords))
        assert all(e["raw_params"]["app_name"] == "Nmap NSE" for e in got)


def test_pymssql_login(env):
    proc, receiver = env
    with pytest.raises(pymssql.OperationalError) as failure:
        pymssql.connect(server="127.0.0.1", port=1433, user="tw_pymssql", password="pw",
                        database="payroll", appname="lurk_e2e", login_timeout=10)
    code, message = failure.value.args[0]
    assert code == 18456
    assert b"Login failed for user." in message

    ev = event_for(receiver, "mssql", "tw_pymssql")
    common(ev, "mssql")
    # The database requested in LOGIN7 is not read; the application name stays in raw_params.
    assert "database" not in ev
    assert ev["raw_params"] == {"tds_packet_type": "0x10", "username": "tw_pymssql", "app_name": "lurk_e2e"}


def test_curl_basic_auth(env):
    proc, receiver = env
    run = subprocess.run(
        ["curl", "-sS", "-u", "tw_curl:s3:cret", "-A", "curl/e2e", "-o", "-", "-w", "\n%{http_code}",
         "http://127.0.0.1:9200/_cat/indices?v"],
        capture_output=True, text=True, timeout=30,
    )
    body, status = run.stdout.rsplit("\n", 1)
    assert status == "401"
    assert '"reason":"missing authentication credentials"' in body
    assert body.endswith('"status":401}')

    ev = event_for(receiver, "elasticsearch", "tw_curl")
    common(ev, "elasticsearch")
    assert ev["raw_params"] == {
        "method": "GET", "path": "/_cat/indices?v", "user": "tw_curl", "password": "s3:cret",
        "user_agent": "curl/e2e",
    }


def mongo_header(length, request_id, op_code):
    return struct.pack("<iiii", length, request_id, 0, op_code)


HOSTILE = [
    # port, bytes, debug text of the session error
    (27017, mongo_header(-1, 1, 2013) + b"A" * (70 * 1024),
     'InvalidProtocol("Message exceeds the 65536-byte limit")'),
    (9200, b"GET / HTTP/1.1\r\n" + b"X" * (70 * 1024), 'InvalidProtocol("Message exceeds the 65536-byte limit")'),
    (9200, b"GET / HTTP/1.1\r\nUser-Agent: \xff\r\n\r\n", 'InvalidProtocol("Invalid UTF-8")'),
    (1433, b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"Z" * 506, 'InvalidProtocol("Unknown TDS packet type: 0x16")'),
    (1433, b"\x10\x01\x01\x00", "Incomplete"),
]


@pytest.mark.parametrize("port,payload,error", HOSTILE, ids=["mongo_oversized", "es_oversized", "es_utf8",
                                                             "tds_tls", "tds_short"])
def test_hostile_stream_ends_only_its_own_session(env, port, payload, error):
    proc, receiver = env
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
    event_for(receiver, "elasticsearch", "tw_side_%d" % port)


def test_mongo_handshake_then_close_is_reported_without_reply(env):
    proc, receiver = env
    hello = (b"\x10hello\x00" + struct.pack("<i", 1) + b"\x02$db\x00" + struct.pack("<i", 6) + b"admin\x00")
    doc = struct.pack("<i", len(hello) + 5) + hello + b"\x00"
    body = struct.pack("<i", 0) + b"\x00" + doc
    msg = mongo_header(16 + len(body), 4242, 2013) + body
    with socket.create_connection(("127.0.0.1", 27017), timeout=10) as s:
        s.sendall(msg)
        reply = b""
        while len(reply) < 89:
            reply += s.recv(89 - len(reply))
        local_port = s.getsockname()[1]
        s.shutdown(socket.SHUT_WR)
        assert s.recv(100) == b""  # nothing more is written after the client's close
    assert reply[:4] == struct.pack("<i", 89) and reply[8:12] == struct.pack("<i", 4242)
    log = proc.wait_log("LURKMERE TRIGGERED", client="127.0.0.1:%d" % local_port)
    assert log["fields"]["protocol"] == "mongodb"
    assert log["fields"]["username"] == "None"
