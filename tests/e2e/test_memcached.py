"""Text-protocol commands against the Memcached emulator: the key is the captured name."""
import socket

import pytest

from helpers import event_for, recv_until_close


@pytest.mark.parametrize("line,user,params", [
    (b"get tw_item42\r\n", "tw_item42",
     {"command": "GET", "key": "tw_item42", "user": "tw_item42", "full_args": "tw_item42"}),
    (b"set tw_k 0 0 5\r\nhello\r\n", "tw_k",
     {"command": "SET", "key": "tw_k", "user": "tw_k", "full_args": "tw_k 0 0 5"}),
])
def test_memcached_text_client(tcp_sink, line, user, params):
    _, ingest = tcp_sink
    with socket.create_connection(("127.0.0.1", 11211), timeout=5) as s:
        s.sendall(line)
        got = recv_until_close(s)
    assert got == b"ERROR\r\n"
    ev = event_for(ingest, user)
    assert ev["protocol"] == "memcached"
    assert ev["raw_params"] == params
