"""The HTTP beacon on port 80 of the `all` mode, driven by curl, raw sockets and headless Chromium."""
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import uuid

import pytest

from conftest import IngestReceiver, start_sink

DEST = "https://www.wikipedia.org/"
PIXEL = bytes.fromhex(
    "474946383961" "01000100" "80" "0000" "000000ffffff" "21f9040100000000"
    "2c000000000100010000" "02014400" "3b")
PIXEL_HEADERS = [
    ("content-type", "image/gif"),
    ("cache-control", "no-store, no-cache, must-revalidate"),
    ("pragma", "no-cache"),
    ("expires", "0"),
]


@pytest.fixture(scope="module")
def beacon():
    ingest = IngestReceiver()
    sink = start_sink(["all"], ingest=ingest)
    try:
        sink.wait_listening(80)
        yield sink, ingest
    finally:
        sink.stop()
        ingest.close()


def new_token():
    return "tok-" + uuid.uuid4().hex[:12]


def events_for(ingest, token):
    return [e for e in list(ingest.events) if e.get("qname") == token]


def wait_events(ingest, token, n=1, timeout=10, where=lambda e: True):
    return ingest.wait_matching(lambda e: e.get("qname") == token and where(e), n, timeout)


def curl(path, *extra):
    """Returns (status, [(name, value)] in wire order, body) of one request to the beacon."""
    with tempfile.TemporaryDirectory() as d:
        head, body = os.path.join(d, "h"), os.path.join(d, "b")
        subprocess.run(["curl", "-sS", "--max-time", "10", "--path-as-is", "-D", head, "-o", body, *extra,
                        "http://127.0.0.1" + path], check=True)
        lines = open(head, "rb").read().decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = [(n.strip().lower(), v.strip()) for n, v in
                   (line.split(":", 1) for line in lines[1:] if line)]
        return status, headers, open(body, "rb").read()


def without_framing(headers):
    return [(n, v) for n, v in headers if n not in ("content-length", "connection", "date", "server")]


def assert_beacon_event(e, token, path):
    assert e["protocol"] == "http"
    assert e["detection_type"] == "HTTP_BEACON"
    assert e["evidence_depth"] == "discovery"
    assert e["transport"] == "tcp"
    assert e["client_ip"] == "127.0.0.1"
    assert isinstance(e["client_port"], int) and e["client_port"] > 0
    assert e["qname"] == token
    assert e["raw_params"]["path"] == path
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00", e["timestamp"])
    for absent in ("username", "database", "qtype", "qtype_name", "node_id"):
        assert absent not in e


def test_pixel_reply_and_event(beacon):
    sink, ingest = beacon
    token = new_token()
    status, headers, body = curl(f"/{token}?a=1&a=2&b&=x&c=d=e&v=%E2%82%AC&w=%FF", "-A", "probe/1.0")
    assert status == 200
    assert without_framing(headers) == PIXEL_HEADERS
    assert ("content-length", "42") in headers
    assert body == PIXEL

    (e,) = wait_events(ingest, token)
    assert_beacon_event(e, token, f"/{token}")
    assert e["application"] == "probe/1.0"
    assert e["raw_params"] == {"path": f"/{token}", "user_agent": "probe/1.0", "fp_a": "2", "fp_": "x",
                               "fp_c": "d=e", "fp_v": "\u20ac", "fp_w": "%FF"}
    log = sink.wait_log("HTTP beacon triggered", subdomain=token)["fields"]
    assert log["redirect_type"] == "None"
    assert log["user_agent"] == 'Some("probe/1.0")'
    assert log["client_ip"] == "127.0.0.1"
    assert log["path"] == f"/{token}"


@pytest.mark.parametrize("suffix, query", [
    ("fast_redirect", ""),
    ("fast_redirect/anything/more", ""),
    ("slow_redirect/fp", "?sr=1920x1080&tz=Europe%2FBerlin"),
    ("fast_redirect", "?url=https://evil.example/&next=//evil.example"),
])
def test_redirect_reply(beacon, suffix, query):
    sink, ingest = beacon
    token = new_token()
    status, headers, body = curl(f"//{token}/{suffix}{query}")
    assert status == 302
    assert without_framing(headers) == [("location", DEST), ("cache-control", "no-store")]
    assert body == b""

    (e,) = wait_events(ingest, token)
    assert_beacon_event(e, token, f"//{token}/{suffix}")
    assert e["application"].startswith("curl/")
    if "sr=" in query:
        assert e["raw_params"]["fp_sr"] == "1920x1080"
        assert e["raw_params"]["fp_tz"] == "Europe/Berlin"
    redirect_type = suffix.split("/")[0]
    assert sink.wait_log("HTTP beacon triggered", subdomain=token)["fields"]["redirect_type"] == f'Some("{redirect_type}")'


@pytest.mark.parametrize("suffix, extra", [
    ("slow_redirect", []),
    ("slow_redirect/", []),
    # Nothing of a hostile request shows in the page.
    ("slow_redirect?next=%27%3Cscript%3Ealert(1)%3C/script%3E&u=javascript:x",
     ["-H", "Host: evil.example", "-H", "X-Forwarded-Host: evil.example", "-A", "'\"><script>"]),
])
def test_fingerprint_page(beacon, suffix, extra):
    _, ingest = beacon
    token = new_token()
    status, headers, body = curl(f"/{token}/{suffix}", *extra)
    assert status == 200
    assert without_framing(headers) == [("content-type", "text/html"), ("cache-control", "no-store")]
    text = body.decode("ascii")
    assert len(body) == 746 + 3 * len(DEST)
    assert "%DEST%" not in text and text.count(DEST) == 3
    assert text.startswith("<!DOCTYPE html>\n") and text.endswith("</html>")
    for leaked in (token, "evil", "script%3E", "alert", "javascript"):
        assert leaked not in text
    _, _, plain = curl("/other123/slow_redirect")
    assert body == plain
    wait_events(ingest, token)


@pytest.mark.parametrize("path", ["/", "////", "/abc1234", "/abcd_1234", "/abcd.1234", "/favicon.ico",
                                  "/abcd%C3%A91234/fast_redirect"])
def test_invalid_path_gives_pixel_and_no_event(beacon, path):
    sink, ingest = beacon
    status, headers, body = curl(path)
    assert (status, without_framing(headers), body) == (200, PIXEL_HEADERS, PIXEL)
    sink.wait_log("Invalid beacon path, no subdomain found", path=path)
    # Events ship in order: once a later detection has arrived, none can still come for this path.
    marker = new_token()
    curl(f"/{marker}")
    wait_events(ingest, marker)
    assert not [e for e in list(ingest.events) if e.get("raw_params", {}).get("path") == path]


def test_persistent_connection_with_head_and_post(beacon):
    _, ingest = beacon
    token = new_token()
    conn = http.client.HTTPConnection("127.0.0.1", 80, timeout=10)
    try:
        conn.request("HEAD", f"/{token}/fast_redirect")
        r = conn.getresponse()
        assert r.status == 302 and r.read() == b""
        sock = conn.sock
        conn.request("POST", f"/{token}", body=b"x" * 5000, headers={"Content-Type": "text/plain"})
        r = conn.getresponse()
        assert r.status == 200 and r.read() == PIXEL
        conn.request("HEAD", f"/{token}")
        r = conn.getresponse()
        assert r.status == 200 and r.getheader("Content-Length") == "42" and r.read() == b""
        conn.request("OPTIONS", f"/{token}/slow_redirect")
        r = conn.getresponse()
        assert r.status == 200 and len(r.read()) == 746 + 3 * len(DEST)
        assert conn.sock is sock, "the connection was not kept"
    finally:
        conn.close()
    assert len(wait_events(ingest, token, n=4)) == 4


def raw_exchange(data, timeout=5):
    """Sends bytes on a fresh connection and reads until the server closes it."""
    with socket.create_connection(("127.0.0.1", 80), timeout=timeout) as s:
        out = b""
        try:
            s.sendall(data)
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return out
                out += chunk
        except ConnectionResetError:
            # The server closed with unread bytes of ours still queued.
            return out


def log_count(sink, message):
    return len(sink.find_logs(message))


def wait_log_count(sink, message, n, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if log_count(sink, message) >= n:
            return
        time.sleep(0.05)
    raise AssertionError(f"fewer than {n} log lines {message!r}")


def test_pipelined_requests_each_answered(beacon):
    _, ingest = beacon
    token = new_token()
    req = f"GET /{token}/fast_redirect HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    last = f"GET /{token} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()
    out = raw_exchange(req + req + last)
    assert out.count(b"HTTP/1.1 302 Found\r\n") == 2
    assert out.count(b"HTTP/1.1 200 OK\r\n") == 1 and out.endswith(PIXEL)
    assert len(wait_events(ingest, token, n=3)) == 3


@pytest.mark.parametrize("name, data, reply", [
    ("garbage", b"NOT HTTP AT ALL\r\n\r\n", rb"HTTP/1\.1 400 "),
    ("bad_version", b"GET /abcd1234 HTTP/9\r\n\r\n", rb"HTTP/1\.1 400 "),
    ("non_ascii_target", b"GET /abcd1234/\xff\xfe?x=\xc3 HTTP/1.1\r\nHost: x\r\n\r\n", rb"HTTP/1\.1 400 "),
    ("bad_header", b"GET /abcd1234 HTTP/1.1\r\nBad Header\r\n\r\n", rb"HTTP/1\.1 400 "),
    ("huge_header", b"GET /abcd1234 HTTP/1.1\r\nX: " + b"a" * 20000 + b"\r\n\r\n", rb"HTTP/1\.1 431 "),
    ("huge_body", b"POST /abcd1234 HTTP/1.1\r\nContent-Length: 4000000\r\n\r\n", rb"HTTP/1\.1 413 "),
    # The head is answered before the body is looked at; the broken body then ends the connection.
    ("bad_chunk", b"POST /short HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", rb"HTTP/1\.1 200 "),
])
def test_malformed_request_ends_only_its_connection(beacon, name, data, reply):
    sink, ingest = beacon
    # A second client, connected before the bad one, must be served afterwards on the same socket.
    token = new_token()
    other = http.client.HTTPConnection("127.0.0.1", 80, timeout=10)
    other.request("GET", f"/{token}")
    assert other.getresponse().read() == PIXEL

    before = log_count(sink, "HTTP beacon connection error")
    out = raw_exchange(data)
    # A reset may swallow the refusal; a reply, when one arrives, is the expected one.
    assert out == b"" or re.match(reply, out), out[:200]
    wait_log_count(sink, "HTTP beacon connection error", before + 1)

    other.request("GET", f"/{token}/fast_redirect")
    assert other.getresponse().status == 302
    other.close()
    assert len(wait_events(ingest, token, n=2)) == 2
    # Nothing of the bad request was reported.
    assert not events_for(ingest, "abcd1234")


def test_reply_comes_before_the_body_and_the_body_is_skipped(beacon):
    _, ingest = beacon
    token = new_token()
    with socket.create_connection(("127.0.0.1", 80), timeout=10) as s:
        s.sendall(f"POST /{token}/fast_redirect HTTP/1.1\r\nHost: x\r\nContent-Length: 500000\r\n\r\n".encode())
        # Answered and reported on the head alone, with none of the body sent yet.
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            assert chunk, head
            head += chunk
        assert head.startswith(b"HTTP/1.1 302 Found\r\n")
        wait_events(ingest, token)
        # The body is read past, and the connection serves the next request.
        s.sendall(b"x" * 500000 + f"GET /{token} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        rest = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
    assert rest.startswith(b"HTTP/1.1 200 OK\r\n") and rest.endswith(PIXEL)
    assert len(wait_events(ingest, token, n=2)) == 2


def test_client_leaving_mid_request_ends_only_its_connection(beacon):
    sink, _ = beacon
    before = log_count(sink, "HTTP beacon connection error")
    with socket.create_connection(("127.0.0.1", 80), timeout=5) as s:
        s.sendall(b"GET /abcd1234 HTTP/1.1\r\nHost:")
    wait_log_count(sink, "HTTP beacon connection error", before + 1)
    assert sink_alive(beacon)


def test_keep_alive_connection_closes_after_its_1000th_response(beacon):
    _, ingest = beacon
    token = new_token()
    with socket.create_connection(("127.0.0.1", 80), timeout=10) as s:
        reader = s.makefile("rb")
        for i in range(1, 1001):
            s.sendall(f"GET /{token} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            status = reader.readline()
            assert status == b"HTTP/1.1 200 OK\r\n", (i, status)
            headers = {}
            while (line := reader.readline()) != b"\r\n":
                name, _, value = line.decode("latin-1").partition(":")
                headers[name.strip().lower()] = value.strip()
            assert reader.read(int(headers["content-length"])) == PIXEL
            assert headers.get("connection") == ("close" if i == 1000 else None), (i, headers)
        # Nothing more is served: the server has closed its side after the last response.
        s.sendall(f"GET /{token} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        try:
            assert reader.read() == b""
        except ConnectionResetError:
            pass
    assert len(wait_events(ingest, token, n=1000, timeout=30)) == 1000


def sink_alive(beacon):
    status, _, body = curl("/")
    return status == 200 and body == PIXEL


CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync"]


@pytest.mark.skipif(shutil.which("chromium") is None, reason="chromium is not installed")
def test_browser_sends_its_fingerprint(beacon):
    _, ingest = beacon
    token = new_token()
    profile = tempfile.mkdtemp(prefix="beacon-chromium-")
    env = dict(os.environ, TZ="Europe/Berlin")
    proc = subprocess.Popen(
        ["chromium", *CHROMIUM_FLAGS, f"--user-data-dir={profile}", "--lang=de-DE", "--accept-lang=de-DE",
         f"http://127.0.0.1/{token}/slow_redirect"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, start_new_session=True)
    try:
        (fp,) = wait_events(ingest, token, timeout=60, where=lambda e: "fp_sr" in e.get("raw_params", {}))
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=10)
        shutil.rmtree(profile, ignore_errors=True)

    page = [e for e in events_for(ingest, token) if e["raw_params"]["path"] == f"/{token}/slow_redirect"]
    assert len(page) == 1 and not [k for k in page[0]["raw_params"] if k.startswith("fp_")]

    assert_beacon_event(fp, token, f"/{token}/slow_redirect/fp")
    params = fp["raw_params"]
    assert re.fullmatch(r"[1-9]\d*x[1-9]\d*", params["fp_sr"]), params
    assert params["fp_tz"] == "Europe/Berlin"
    assert params["fp_lang"] == "de-DE"
    assert params["fp_plat"] == "Linux x86_64"
    assert set(params) == {"path", "user_agent", "fp_sr", "fp_tz", "fp_lang", "fp_plat"}
    assert "Chrome/" in fp["application"] and params["user_agent"] == fp["application"]
