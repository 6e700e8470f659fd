"""pymongo's SCRAM logins and a bare handshake against the MongoDB emulator."""
import socket
import struct

import pymongo
import pymongo.errors
import pytest

from helpers import check_envelope, event_for, mongo_header


@pytest.mark.parametrize("mechanism", ["SCRAM-SHA-1", "SCRAM-SHA-256"])
def test_pymongo_scram_login(tcp_sink, mechanism):
    proc, receiver = tcp_sink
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

    ev = event_for(receiver, user, "mongodb")
    check_envelope(ev, "mongodb", absent=("application",))
    assert ev["database"] == "sales"
    raw = ev["raw_params"]
    assert raw["command"] == "saslStart"
    assert raw["mechanism"] == mechanism
    assert raw["user"] == user
    assert raw["op_code"] == "2013"
    assert "payload" not in raw  # the SCRAM payload is binary and is not kept


def test_mongo_handshake_then_close_is_reported_without_reply(tcp_sink):
    proc, receiver = tcp_sink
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
