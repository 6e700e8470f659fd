"""The detection queue's memory: large captures against a control server that answers slowly."""
import http.server
import json
import selectors
import socket
import threading
import time

from conftest import start_sink

USER = b"tw_" + b"u" * (60 * 1024 - 3)
PASSWORD = b"p" * (3 * 1024)
# 64,545 bytes: under the session's 64 KiB cap, so every login is captured.
FRAME = b"*3\r\n$4\r\nAUTH\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n" % (len(USER), USER, len(PASSWORD), PASSWORD)
REFUSAL = b"-ERR invalid password\r\n"
LOGINS = 12000
PARALLEL = 64
QUEUE_FULL = "telemetry queue full \u2014 dropping detection (shipper not keeping up or stalled)"
MB = 1000 * 1000


class SlowReceiver:
    """A control server that answers each POST after `delay` seconds and keeps only counts and the
    first body, so thousands of large events cost the test nothing."""

    def __init__(self, delay):
        self.delay = delay
        self.count = 0
        self.first = None
        self.last_at = time.monotonic()
        self._lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                time.sleep(receiver.delay)
                with receiver._lock:
                    receiver.count += 1
                    receiver.last_at = time.monotonic()
                    if receiver.first is None:
                        receiver.first = body
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self.url = "http://127.0.0.1:%d/ingest/detection" % self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def quiet_for(self, seconds):
        with self._lock:
            return time.monotonic() - self.last_at >= seconds

    def close(self):
        self._server.shutdown()
        self._server.server_close()


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


class RssPeak:
    """Samples a process's RSS every 20 ms while it lives."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = rss_bytes(pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.02):
            try:
                self.peak = max(self.peak, rss_bytes(self.pid))
            except (OSError, AssertionError):
                return

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def redis_logins(count, parallel, seconds):
    """Sends `count` AUTH frames, `parallel` connections at a time, one login per connection;
    returns how many got the refusal. Stops after `seconds` whatever is left."""
    sel = selectors.DefaultSelector()
    deadline = time.monotonic() + seconds
    started = finished = refused = 0

    def close(sock):
        nonlocal finished
        sel.unregister(sock)
        sock.close()
        finished += 1

    while finished < count and time.monotonic() < deadline:
        while started < count and started - finished < parallel:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", 6379))
            sel.register(s, selectors.EVENT_WRITE, {"out": memoryview(FRAME), "in": b""})
            started += 1
        for key, events in sel.select(timeout=0.5):
            s, st = key.fileobj, key.data
            try:
                if events & selectors.EVENT_WRITE:
                    st["out"] = st["out"][s.send(st["out"]):]
                    if not st["out"]:
                        sel.modify(s, selectors.EVENT_READ, st)
                else:
                    data = s.recv(256)
                    st["in"] += data
                    if st["in"].startswith(REFUSAL):
                        refused += 1
                        close(s)
                    elif not data:
                        close(s)
            except BlockingIOError:
                pass
            except OSError:
                close(s)
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    return refused


def test_large_logins_against_a_slow_receiver_stay_within_the_queue_budget():
    receiver = SlowReceiver(delay=1.0)
    # The per-login INFO line carries the 60 KiB name; the test needs only the telemetry warnings.
    env = {"LURKMERE_LOG": "lurkmere_sink::tcp=warn,lurkmere_sink::telemetry=warn"}
    proc = start_sink(["tcp"], ingest=receiver, env=env)
    try:
        proc.wait_listening(6379)
        time.sleep(0.5)
        start = rss_bytes(proc.proc.pid)
        peak = RssPeak(proc.proc.pid)
        t0 = time.monotonic()
        refused = redis_logins(LOGINS, PARALLEL, seconds=240)
        burst_s = time.monotonic() - t0
        high = peak.stop()
        print("rss start %.1f MB, peak %.1f MB over %d logins in %.1f s" % (start / MB, high / MB, refused, burst_s))
        assert refused == LOGINS
        assert proc.returncode is None, proc.stderr_text()
        assert high < 150 * MB, "peak RSS %.1f MB" % (high / MB)
        warned = proc.wait_log(QUEUE_FULL, timeout=5)
        assert warned["level"] == "WARN"
        drops = [e["fields"]["total_drops"] for e in proc.find_logs(QUEUE_FULL)]
        # Roughly 200 such events fit in the TCP share of the budget; nearly all of the rest are dropped.
        assert max(drops) >= 8192, drops

        # A prompt receiver drains the queue; the burst's memory then goes back to the system.
        receiver.delay = 0
        deadline = time.monotonic() + 60
        while not receiver.quiet_for(2.0):
            assert time.monotonic() < deadline, "still shipping after 60 s: %d events" % receiver.count
            time.sleep(0.2)
        time.sleep(0.5)
        after = rss_bytes(proc.proc.pid)
        print("rss after drain %.1f MB, %d events shipped" % (after / MB, receiver.count))
        # Within 50 MB is the bound; glibc alone keeps about 40 MB of this burst's freed heap, so the
        # test asks for less to see that the drain hands it back.
        assert after < start + 25 * MB, "RSS %.1f MB after the drain, %.1f MB at start" % (after / MB, start / MB)
        # The events held by the TCP share of the budget (40 % of it) all arrive; the whole budget
        # would have kept about 500, the 10,000 places alone 10,000.
        assert 150 <= receiver.count < 400, receiver.count

        event = json.loads(receiver.first)
        assert event["protocol"] == "redis"
        assert event["username"] == USER.decode()
        assert event["raw_params"] == {"command": "AUTH", "user": USER.decode(), "password": PASSWORD.decode()}
    finally:
        proc.stop()
        receiver.close()
