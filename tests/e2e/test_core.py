"""Start-up, command line, health endpoint and the ingest shipper, against the real binary."""
import base64
import json
import re
import socket
import subprocess
import time

import pytest

from conftest import BIN, IngestReceiver, SinkProcess, base_env, start_sink, tcp_exchange, wait_port_free
from helpers import ship_sentinel

REDIS_AUTH = b"*3\r\n$4\r\nAUTH\r\n$7\r\ntw_user\r\n$6\r\nsecret\r\n"


def run_cli(args, env=None, timeout=10):
    return subprocess.run([BIN] + args, env=base_env(env), capture_output=True, timeout=timeout)


@pytest.mark.parametrize(
    "args,env,status,where",
    [
        ([], {}, 2, "stderr-help"),
        (["--json-logs"], {}, 2, "stderr"),
        ([], {"LOG_GROUP": "g"}, 2, "stderr"),
        (["--version"], {}, 0, "stdout"),
        (["--help"], {}, 0, "stdout"),
        (["help", "dns"], {}, 0, "stdout"),
        (["dns"], {"DNS_TCP": "FALSE"}, 2, "stderr"),
        (["dns", "--tcp=false"], {}, 2, "stderr"),
        (["tcp", "--rate-global", "5"], {}, 2, "stderr"),
        (["dns", "--rate-global", "18446744073709551616"], {}, 2, "stderr"),
        (["tcp", "--bind", "localhost"], {}, 2, "stderr"),
        (["tcp", "-b", "0.0.0.0:53"], {}, 2, "stderr"),
        (["dns"], {"RATE_GLOBAL": "lots"}, 2, "stderr"),
        (["bogus"], {}, 2, "stderr"),
        (["tcp", "--node-id", "a", "--node-id", "b"], {}, 2, "stderr"),
    ],
)
def test_command_line_exit_statuses(args, env, status, where):
    r = run_cli(args, env)
    assert r.returncode == status, r.stderr
    if where == "stdout":
        assert r.stdout and not r.stderr
    else:
        assert r.stderr and not r.stdout
    if where == "stderr-help":
        assert b"Usage: lurkmere-sink" in r.stderr and b"Commands:" in r.stderr
    if args == ["--version"]:
        assert r.stdout == b"lurkmere-sink 0.1.0\n"


def test_startup_sequence_and_health_answers():
    receiver = IngestReceiver()
    proc = start_sink(["tcp"], ingest=receiver)
    try:
        proc.wait_log("Health check server listening", addr="0.0.0.0:9090")
        start = proc.wait_log("Starting lurkmere sink")
        assert start["fields"] == {"message": "Starting lurkmere sink", "version": "0.1.0", "node_id": "test-node"}
        assert start["target"] == "lurkmere_sink"
        assert list(start) == ["timestamp", "level", "fields", "target"]
        proc.wait_log("telemetry: HTTP ingest mode (self-host)", url=receiver.url)
        proc.wait_log("metrics backend: none \u2014 CloudWatch publishing disabled")

        healthy = b'{"status":"healthy","service":"lurkmere-sink"}'
        ready = b'{"status":"ready","service":"lurkmere-sink"}'
        cases = [
            ("GET", "/", 200, healthy),
            ("GET", "/health", 200, healthy),
            ("GET", "/healthz?verbose=1", 200, healthy),
            ("DELETE", "/", 200, healthy),
            ("POST", "/ready", 200, ready),
            ("GET", "/readyz", 200, ready),
            ("GET", "/health/", 404, b"Not Found"),
            ("GET", "/HEALTH", 404, b"Not Found"),
            ("GET", "/ready/x", 404, b"Not Found"),
        ]
        for method, path, status, body in cases:
            out = subprocess.run(
                ["curl", "-sS", "-X", method, "-d", "x=1", "-o", "-", "-w", "\n%{http_code} %{content_type}",
                 "http://127.0.0.1:9090" + path],
                capture_output=True, timeout=10, check=True).stdout
            got_body, _, meta = out.rpartition(b"\n")
            code, _, ctype = meta.decode().partition(" ")
            assert (int(code), got_body) == (status, body), path
            assert ctype == ("application/json" if status == 200 else ""), path

        # Two requests on one connection are both answered.
        raw = tcp_exchange(9090, b"GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /ready HTTP/1.1\r\nHost: x\r\n"
                                 b"Connection: close\r\n\r\n")
        assert raw.count(b"HTTP/1.1 200 OK") == 2 and raw.endswith(ready)

        # A malformed request ends only its own connection.
        tcp_exchange(9090, b"\x00\x01garbage\r\n\r\n")
        proc.wait_log("Health check connection error")
        assert b"200" in subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                         "http://127.0.0.1:9090/"], capture_output=True, timeout=10).stdout
    finally:
        proc.stop()
        receiver.close()


def listening_on(port):
    """A socket holding the port, as another server would."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen()
    return s


def test_health_port_taken_ends_startup_with_status_1():
    blocker = listening_on(9090)
    receiver = IngestReceiver()
    try:
        proc = start_sink(["tcp"], ingest=receiver, wait=False)
        assert proc.wait_exit() == 1
        err = proc.stderr_text()
        assert re.match(r"Error: Os \{ code: 98, kind: AddrInUse, message: \"Address already in use\" \}", err), err
        assert not proc.find_logs("Loaded TCP plugins")
    finally:
        blocker.close()
        receiver.close()


def test_all_mode_with_port_80_taken_ends_without_an_exception_line():
    # The beacon's bind fails and ends the mode; the other servers are cancelled, which is no fault.
    blocker = listening_on(80)
    receiver = IngestReceiver()
    cancelled = 0
    try:
        for _ in range(5):  # which servers are up when the mode ends varies from run to run
            proc = start_sink(["all"], ingest=receiver, wait=False)
            try:
                assert proc.wait_exit() == 0
            finally:
                proc.stop()
            assert proc.find_logs("HTTP beacon server failed"), proc.stdout_lines()[-20:]
            assert proc.find_logs("Task ended by an exception") == []
            assert [e for e in proc.logs() if e["level"] == "ERROR"] == proc.find_logs("HTTP beacon server failed")
            cancelled += len(proc.find_logs("Task cancelled", task="tcp_accept_loop"))
            wait_port_free(9090)
        # The mode's end did reach the TCP accept loops (one line per port, at DEBUG).
        assert cancelled > 0
    finally:
        blocker.close()
        receiver.close()


@pytest.mark.parametrize(
    "metrics,expect",
    [
        ("CloudWatch", ("WARN", "unknown metrics backend, disabling CloudWatch publishing", "CloudWatch")),
        ("none ", ("WARN", "unknown metrics backend, disabling CloudWatch publishing", "none ")),
        ("", ("WARN", "unknown metrics backend, disabling CloudWatch publishing", "")),
        ("none", ("INFO", "metrics backend: none \u2014 CloudWatch publishing disabled", None)),
    ],
)
def test_metrics_backend_choice(metrics, expect):
    receiver = IngestReceiver()
    proc = start_sink(["tcp"], ingest=receiver, env={"METRICS_BACKEND": metrics})
    try:
        level, message, backend = expect
        entry = proc.wait_log(message)
        assert entry["level"] == level
        if backend is not None:
            assert entry["fields"]["backend"] == backend
    finally:
        proc.stop()
        receiver.close()


def test_node_id_empty_text_is_kept():
    receiver = IngestReceiver()
    proc = start_sink(["tcp"], ingest=receiver, node_id="")
    try:
        assert proc.wait_log("Starting lurkmere sink")["fields"]["node_id"] == ""
    finally:
        proc.stop()
        receiver.close()


def test_control_characters_cannot_split_text_log_lines():
    # A DNS name or path can carry a line feed; the text layout must keep the event on one line.
    env = base_env({"NODE_ID": "evil\nFAKE  INFO lurkmere_sink: LURKMERE TRIGGERED"})
    proc = subprocess.Popen([BIN, "--ingest-url", "http://127.0.0.1:9/x", "tcp"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        first = b""
        while b"Starting lurkmere sink" not in first and time.monotonic() < deadline:
            first = proc.stdout.readline()
        assert b"Starting lurkmere sink" in first
        assert b"node_id=evil\\nFAKE" in first
        assert first.count(b"\n") == 1
    finally:
        proc.kill()
        proc.wait()


def test_unprintable_characters_in_a_user_name_are_escaped_in_text_lines(ingest):
    # A C1 CSI, a right-to-left override and a line separator could rewrite or hide what an operator
    # reads; the text line escapes them while the shipped event keeps the name as it was sent.
    user = "tw_\u009b31m\u202eevil\u2028x"
    env = base_env()
    proc = SinkProcess([BIN, "--node-id", "test-node", "--ingest-url", ingest.url, "tcp"], env)
    try:
        proc.wait_listening(6379)
        raw = user.encode()
        tcp_exchange(6379, b"*3\r\n$4\r\nAUTH\r\n$%d\r\n%s\r\n$6\r\nsecret\r\n" % (len(raw), raw))
        (event,) = ingest.wait_for(1)
        assert event["username"] == user
        deadline = time.monotonic() + 10
        while not any("LURKMERE TRIGGERED" in line for line in proc.stdout_lines()):
            assert time.monotonic() < deadline, proc.stdout_lines()
            time.sleep(0.05)
        line = next(line for line in proc.stdout_lines() if "LURKMERE TRIGGERED" in line)
        assert 'username=Some("tw_\\u{9b}31m\\u{202e}evil\\u{2028}x")' in line, line
        assert not any(c in line for c in "\u009b\u202e\u2028")
    finally:
        proc.stop()


# ---- ingest shipper ----

def trigger_redis_detection(user=b"tw_user"):
    payload = b"*3\r\n$4\r\nAUTH\r\n$%d\r\n%s\r\n$6\r\nsecret\r\n" % (len(user), user)
    return tcp_exchange(6379, payload)


@pytest.fixture
def shipping():
    """A sink in tcp mode shipping to a receiver; yields (proc, receiver)."""
    made = []

    def factory(receiver, global_args=None, env=None):
        proc = start_sink(["tcp"], ingest=receiver, global_args=global_args, env=env)
        proc.wait_listening(6379)
        made.append((proc, receiver))
        return proc

    yield factory
    for proc, receiver in made:
        proc.stop()
        receiver.close()
    wait_port_free(9090)


def test_post_body_is_the_event_json_byte_for_byte(shipping):
    receiver = IngestReceiver(status=204)
    proc = shipping(receiver, global_args=["--ingest-token", "s3cr3t-token"])
    assert trigger_redis_detection() == b"-ERR invalid password\r\n"
    receiver.wait_for(1)  # sessions on other threads may queue their events in either order
    trigger_redis_detection(b"admin")  # logged and counted, not shipped
    trigger_redis_detection(b"tw_two")
    events = receiver.wait_for(2)
    headers, body = receiver.requests[0]
    assert headers["content-type"] == "application/json"
    assert headers["x-ingest-token"] == "s3cr3t-token"
    event = json.loads(body)
    # The body is compact and its keys follow the event's field order.
    assert list(event)[:7] == ["protocol", "detection_type", "evidence_depth", "timestamp", "client_ip",
                               "client_port", "transport"]
    assert body == json.dumps(event, separators=(",", ":"), ensure_ascii=False).encode()
    assert event["protocol"] == "redis" and event["username"] == "tw_user"
    assert event["detection_type"] == "LURKMERE_TRIGGERED" and event["transport"] == "tcp"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00", event["timestamp"])
    assert [e["username"] for e in events] == ["tw_user", "tw_two"]
    proc.wait_log("LURKMERE TRIGGERED", username='Some("admin")')
    proc.wait_log("Dropping non-tripwire TCP detection", protocol="redis")
    proc.wait_log("ingested detection to control server", protocol="redis")
    assert "s3cr3t-token" not in "\n".join(proc.stdout_lines())
    ship_sentinel(receiver)
    assert len(receiver.requests) == 3  # the two detections and the sentinel: nothing for "admin"


def test_no_token_header_without_a_token(shipping):
    receiver = IngestReceiver()
    shipping(receiver)
    trigger_redis_detection()
    receiver.wait_for(1)
    assert "x-ingest-token" not in receiver.requests[0][0]


def test_url_credentials_go_as_basic_authentication_and_are_never_logged(shipping):
    receiver = IngestReceiver()
    plain = receiver.url
    receiver.url = plain.replace("http://", "http://tw-sink:p%40ss%3Aw0rd@")
    proc = shipping(receiver)
    trigger_redis_detection()
    receiver.wait_for(1)
    trigger_redis_detection(b"tw_two")
    receiver.wait_for(2)
    expected = "Basic " + base64.b64encode(b"tw-sink:p@ss:w0rd").decode()
    assert [h.get("authorization") for h, _ in receiver.requests] == [expected, expected]
    proc.wait_log("telemetry: HTTP ingest mode (self-host)", url=plain.replace("http://", "http://tw-sink:***@"))
    proc.wait_log("ingested detection to control server", protocol="redis")
    out = "\n".join(proc.stdout_lines()) + proc.stderr_text()
    for secret in ("p%40ss", "p@ss", "w0rd", expected.split()[1]):
        assert secret not in out


def test_events_share_one_kept_alive_connection(shipping):
    receiver = IngestReceiver()
    proc = shipping(receiver)
    for i in range(50):
        trigger_redis_detection(b"tw_user%d" % i)
    events = receiver.wait_for(50)
    assert sorted(e["username"] for e in events) == sorted("tw_user%d" % i for i in range(50))
    assert receiver.connections <= 2
    assert proc.find_logs("failed to POST detection to control server") == []


@pytest.mark.parametrize("status,reason", [(400, "400 Bad Request"), (401, "401 Unauthorized"),
                                           (500, "500 Internal Server Error")])
def test_refused_posts_are_logged_and_shipping_goes_on(shipping, status, reason):
    receiver = IngestReceiver(status=status)
    proc = shipping(receiver)
    trigger_redis_detection()
    trigger_redis_detection()
    receiver.wait_for(2)
    proc.wait_log("control server rejected detection", status=reason)
    deadline = time.monotonic() + 5
    while len(proc.find_logs("control server rejected detection")) < 2:
        assert time.monotonic() < deadline
        time.sleep(0.05)


def test_hanging_control_server_times_out_after_ten_seconds(shipping):
    receiver = IngestReceiver(hang=True)
    proc = shipping(receiver)
    trigger_redis_detection()
    receiver.wait_for(1)
    started = time.monotonic()
    entry = proc.wait_log("failed to POST detection to control server", timeout=15)
    waited = time.monotonic() - started
    assert 8.5 <= waited <= 12.5, waited
    assert entry["level"] == "ERROR"


@pytest.mark.parametrize("url", ["", "not a url", "ftp://127.0.0.1/x", "http://127.0.0.1:1/refused"])
def test_invalid_or_unreachable_url_gives_one_error_per_event(url):
    proc = start_sink(["tcp"], global_args=["--ingest-url", url])
    try:
        proc.wait_log("telemetry: HTTP ingest mode (self-host)", url=url)
        proc.wait_listening(6379)
        trigger_redis_detection()
        trigger_redis_detection()
        deadline = time.monotonic() + 10
        while len(proc.find_logs("failed to POST detection to control server")) < 2:
            assert time.monotonic() < deadline, proc.stdout_lines()[-5:]
            time.sleep(0.05)
    finally:
        proc.stop()


@pytest.fixture(scope="module")
def test_ca(tmp_path_factory):
    d = tmp_path_factory.mktemp("ca")

    def sh(*cmd):
        subprocess.run(cmd, check=True, capture_output=True, cwd=d)

    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
       "-days", "2", "-subj", "/CN=lurkmere test CA")
    sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr",
       "-subj", "/CN=127.0.0.1")
    (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    sh("openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
       "-out", "srv.pem", "-days", "2", "-extfile", "ext.cnf")
    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key", "-out", "self.pem",
       "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1")
    return d


def test_https_ingest_with_a_trusted_ca(shipping, test_ca):
    receiver = IngestReceiver(tls=(str(test_ca / "srv.pem"), str(test_ca / "srv.key")))
    shipping(receiver, env={"SSL_CERT_FILE": str(test_ca / "ca.pem")})
    # A session answers before it queues its event, so the next login waits for the event:
    # otherwise two sessions on different threads may queue theirs in either order.
    for count, user in enumerate((b"tw_user", b"tw_two", b"tw_three"), start=1):
        trigger_redis_detection(user)
        receiver.wait_for(count)
    assert [e["username"] for e in receiver.wait_for(3)] == ["tw_user", "tw_two", "tw_three"]
    assert receiver.connections == 1


def test_https_ingest_refuses_an_untrusted_certificate(shipping, test_ca):
    receiver = IngestReceiver(tls=(str(test_ca / "self.pem"), str(test_ca / "self.key")))
    proc = shipping(receiver, env={"SSL_CERT_FILE": str(test_ca / "ca.pem")})
    trigger_redis_detection()
    entry = proc.wait_log("failed to POST detection to control server")
    assert "certificate verify failed" in entry["fields"]["e"]
    assert receiver.requests == []
