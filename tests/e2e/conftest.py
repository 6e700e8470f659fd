"""Fixtures for running the built server against real clients.

The suite runs inside a private network namespace (tests/e2e/run.sh), so the server's fixed ports
are free and nothing leaves loopback.
"""
import http.server
import json
import os
import socket
import ssl
import subprocess
import threading
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("LURK_BIN", os.path.join(ROOT, "build", "lurkmere-sink"))

# Our own modules log at DEBUG so tests can see per-connection outcomes.
DEFAULT_FILTER = ",".join(
    "lurkmere_sink::%s=debug" % m for m in ("tcp", "dns", "http", "telemetry", "health", "metrics")
)

# The port of each TCP emulator, by the protocol name its events carry.
TCP_PORTS = {
    "ftp": 21, "ssh": 22, "telnet": 23, "smtp": 25, "ldap": 389, "smb": 445, "mssql": 1433, "docker_api": 2375,
    "mysql": 3306, "rdp": 3389, "postgresql": 5432, "vnc": 5900, "redis": 6379, "http_admin": 8080,
    "elasticsearch": 9200, "memcached": 11211, "mongodb": 27017,
}


class IngestReceiver:
    """A control server stand-in: records every POST and answers with `status`.

    It speaks HTTP/1.1 and keeps each connection open for the next request; `connections` counts
    the connections it accepted.
    With hang=True it accepts connections and reads requests but never answers; with delay=S it
    answers each request S seconds after reading it (a slow control server).
    With tls=(certfile, keyfile) it serves HTTPS.
    """

    def __init__(self, status=200, hang=False, tls=None, delay=0.0):
        self.status = status
        self.hang = hang
        self.delay = delay
        self.requests = []  # (headers dict with lower-case names, body bytes)
        self.events = []
        self.connections = 0
        self._cond = threading.Condition()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                with receiver._cond:
                    receiver.connections += 1

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                headers = {k.lower(): v for k, v in self.headers.items()}
                if receiver.delay:
                    time.sleep(receiver.delay)
                with receiver._cond:
                    receiver.requests.append((headers, body))
                    try:
                        receiver.events.append(json.loads(body))
                    except ValueError:
                        receiver.events.append(None)
                    receiver._cond.notify_all()
                if receiver.hang:
                    time.sleep(60)
                    return
                self.send_response(receiver.status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        # The sink under test is killed at the end of a test, resetting its connection.
        self._server.handle_error = lambda request, client_address: None
        scheme = "http"
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True)
            scheme = "https"
        self.port = self._server.server_address[1]
        self.url = "%s://127.0.0.1:%d/ingest/detection" % (scheme, self.port)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def wait_for(self, n, timeout=10):
        """The first n events, waiting up to timeout seconds for them."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.events) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("expected %d events, got %d: %r" % (n, len(self.events), self.events))
                self._cond.wait(left)
            return list(self.events[:n])

    def wait_matching(self, pred, n=1, timeout=10):
        """The events for which pred holds, once at least n of them have arrived."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [e for e in self.events if e and pred(e)]
                if len(found) >= n:
                    return found
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("expected %d matching events, got %d: %r" % (n, len(found), self.events))
                self._cond.wait(left)

    def wait_users(self, users, idle, timeout):
        """Waits until an event of each user name has arrived; fails once no event at all has
        arrived for `idle` seconds (what was queued has drained without them) or after `timeout`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            seen, last = -1, time.monotonic()
            while True:
                got = {e.get("username") for e in self.events if e}
                if users <= got:
                    return
                now = time.monotonic()
                if len(self.events) != seen:
                    seen, last = len(self.events), now
                if now - last >= idle or now >= deadline:
                    raise AssertionError("%d of %d users' events arrived, then nothing for %.0f s"
                                         % (len(users & got), len(users), now - last))
                self._cond.wait(min(1.0, deadline - now))

    def close(self):
        self._server.shutdown()
        self._server.server_close()


def _listening(port, udp):
    files = ["/proc/net/udp", "/proc/net/udp6"] if udp else ["/proc/net/tcp", "/proc/net/tcp6"]
    want_state = "07" if udp else "0A"
    for name in files:
        try:
            with open(name) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if int(parts[1].rsplit(":", 1)[1], 16) == port and parts[3] == want_state:
                        return True
        except FileNotFoundError:
            pass
    return False


class SinkProcess:
    def __init__(self, cmd, env):
        self.cmd = cmd
        self.proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._lines = []
        self._stderr = []
        self._cond = threading.Condition()
        threading.Thread(target=self._pump, args=(self.proc.stdout, self._lines), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self._stderr), daemon=True).start()

    def _pump(self, stream, sink):
        for raw in stream:
            with self._cond:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()

    @property
    def returncode(self):
        return self.proc.poll()

    def stdout_lines(self):
        with self._cond:
            return list(self._lines)

    def stderr_text(self):
        with self._cond:
            return "\n".join(self._stderr)

    def logs(self):
        out = []
        for line in self.stdout_lines():
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def find_logs(self, message, **fields):
        found = []
        for entry in self.logs():
            f = entry.get("fields", {})
            if f.get("message") == message and all(f.get(k) == v for k, v in fields.items()):
                found.append(entry)
        return found

    def wait_log(self, message, timeout=10, **fields):
        """The first JSON log line with this message (and these field values)."""
        deadline = time.monotonic() + timeout
        while True:
            hits = self.find_logs(message, **fields)
            if hits:
                return hits[0]
            if time.monotonic() > deadline:
                raise AssertionError("no log %r %r in:\n%s" % (message, fields, "\n".join(self.stdout_lines()[-40:])))
            with self._cond:
                self._cond.wait(0.05)

    def wait_listening(self, port, udp=False, timeout=10):
        deadline = time.monotonic() + timeout
        while not _listening(port, udp):
            if self.proc.poll() is not None:
                raise AssertionError("server exited with %s: %s" % (self.proc.returncode, self.stderr_text()))
            if time.monotonic() > deadline:
                raise AssertionError("port %d/%s not listening" % (port, "udp" if udp else "tcp"))
            time.sleep(0.02)

    def wait_exit(self, timeout=15):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)


def base_env(extra=None):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "NO_COLOR": "1", "LURKMERE_LOG": DEFAULT_FILTER}
    for key in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
        if key in os.environ:
            env[key] = os.environ[key]
    env.update(extra or {})
    return env


def start_sink(args, env=None, ingest=None, global_args=None, node_id="test-node", wait=True):
    """Starts the server with JSON logs and, unless ingest is False, the receiver's ingest URL.

    `args` is the subcommand with its options. When wait is true the call returns once the health
    port listens (the last step before the mode's servers start).
    """
    cmd = [BIN, "--json-logs"]
    if node_id is not None:
        cmd += ["--node-id", node_id]
    if ingest is not False and ingest is not None:
        cmd += ["--ingest-url", ingest.url]
    cmd += list(global_args or []) + list(args)
    proc = SinkProcess(cmd, base_env(env))
    if wait:
        try:
            proc.wait_listening(9090)
        except BaseException:
            proc.stop()  # a server that failed to come up must not hold ports for later tests
            raise
    return proc


@pytest.fixture
def ingest():
    receiver = IngestReceiver()
    yield receiver
    receiver.close()


@pytest.fixture(scope="module")
def tcp_sink():
    """One server in tcp mode for a whole module, shipping to its own receiver: yields (proc, receiver).

    It is ready once every emulator listens and has logged its own listening line: a port held by
    some leftover server would otherwise have the module's tests talk to that one.
    """
    receiver = IngestReceiver()
    proc = start_sink(["tcp"], ingest=receiver)
    try:
        for port in TCP_PORTS.values():
            proc.wait_listening(port)
        time.sleep(0.2)
        assert proc.returncode is None, proc.stderr_text()
        for port in TCP_PORTS.values():
            proc.wait_log("TCP lurkmere sink listening", addr="0.0.0.0:%d" % port)
        yield proc, receiver
    finally:
        proc.stop()
        receiver.close()


@pytest.fixture
def sink():
    started = []

    def factory(args, **kwargs):
        proc = start_sink(args, **kwargs)
        started.append(proc)
        return proc

    yield factory
    for proc in started:
        proc.stop()


def wait_port_free(port, timeout=10):
    deadline = time.monotonic() + timeout
    while _listening(port, False):
        if time.monotonic() > deadline:
            raise AssertionError("port %d still in use" % port)
        time.sleep(0.02)


def tcp_exchange(port, payload, read_until_close=True, timeout=5):
    """Sends payload to 127.0.0.1:port and returns what the server wrote before closing."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        if payload:
            s.sendall(payload)
        chunks = []
        while read_until_close:
            try:
                data = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not data:
                break
            chunks.append(data)
        return b"".join(chunks)
