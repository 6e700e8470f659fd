"""A request whose multi-byte character is cut between two TCP segments, 0.3 s apart, is captured
as if it had come in one piece."""
import base64
import socket
import time

import pytest

from conftest import TCP_PORTS
from helpers import recv_until_close



def basic(user_password):
    return b"Basic " + base64.b64encode(user_password.encode())


AGENT = "agent caf\u00e9 \U0001F600"
CHARS = "\u00e9\U0001F600"  # a two-byte and a four-byte character


def resp(*items):
    out = b"*%d\r\n" % len(items)
    for item in items:
        out += b"$%d\r\n%s\r\n" % (len(item), item)
    return out


# Each case, for a tag that keeps its user names apart: the request, the start of the reply, the
# captured username and fields the event must carry.
CASES = {
    "http_admin": lambda t: (
        b"GET /admin HTTP/1.1\r\nUser-Agent: " + AGENT.encode() + b"\r\nAuthorization: "
        + basic(f"tw_split_admin_{t}:pw") + b"\r\n\r\n",
        b"HTTP/1.1 401 Unauthorized\r\n", f"tw_split_admin_{t}", {"user_agent": AGENT, "password": "pw"}),
    "docker_api": lambda t: (
        f"GET /tw_split_{t}{CHARS}/info HTTP/1.1\r\nHost: h\r\n\r\n".encode(),
        b"HTTP/1.1 200 OK\r\n", f"tw_split_{t}{CHARS}", {"path": f"/tw_split_{t}{CHARS}/info"}),
    "elasticsearch": lambda t: (
        b"GET /_cat/indices HTTP/1.1\r\nUser-Agent: " + AGENT.encode() + b"\r\nAuthorization: "
        + basic(f"tw_split_es_{t}:pw") + b"\r\n\r\n",
        b"HTTP/1.1 401 Unauthorized\r\n", f"tw_split_es_{t}", {"user_agent": AGENT}),
    "redis": lambda t: (
        resp(b"AUTH", f"tw_split_r_{t}{CHARS}".encode()), b"-ERR invalid password\r\n",
        f"tw_split_r_{t}{CHARS}", {"password": f"tw_split_r_{t}{CHARS}"}),
    "memcached": lambda t: (
        f"get tw_split_m_{t}{CHARS}\r\n".encode(), b"ERROR\r\n", f"tw_split_m_{t}{CHARS}",
        {"key": f"tw_split_m_{t}{CHARS}"}),
}


@pytest.mark.parametrize("protocol", list(CASES))
@pytest.mark.parametrize("tag,character", [("two", "\u00e9"), ("four", "\U0001F600")])
def test_character_cut_between_segments(tcp_sink, protocol, tag, character):
    _, ingest = tcp_sink
    request, reply, username, fields = CASES[protocol](tag)
    encoded = character.encode()
    # The first segment ends in the middle of the character.
    cut = request.index(encoded) + len(encoded) // 2
    with socket.create_connection(("127.0.0.1", TCP_PORTS[protocol]), timeout=5) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(request[:cut])
        time.sleep(0.3)
        s.sendall(request[cut:])
        got = recv_until_close(s)
    assert got.startswith(reply), got
    ev = ingest.wait_matching(lambda e: e.get("username") == username, timeout=10)[0]
    assert ev["protocol"] == protocol
    for key, value in fields.items():
        assert ev["raw_params"][key] == value
