"""Inside a private network namespace: an ingest receiver on loopback, the arm64 binary under qemu in
tcp mode shipping to it, and one redis AUTH as a tripwire user, which must arrive as its event.
Every wait is bounded; the exit status says whether the event arrived."""
import http.server
import json
import subprocess
import sys
import threading
import time

STARTUP_SECONDS = 120  # qemu runs the server several times slower than a native start
EVENT_SECONDS = 30
USER, PASSWORD = "tw_arm64", "Arm64-pw"


class Receiver:
    def __init__(self):
        self.events = []
        self.cond = threading.Condition()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with receiver.cond:
                    try:
                        receiver.events.append(json.loads(body))
                    except ValueError:
                        receiver.events.append({"unparsed": body.decode(errors="replace")})
                    receiver.cond.notify_all()
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # the shipper's connection breaks when the binary is stopped

        self.server = Server(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/ingest/detection" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait_for(self, pred, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [e for e in self.events if pred(e)]
                if found:
                    return found[0]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)


class Server:
    """The binary's JSON log lines, read as they come."""

    def __init__(self, cmd):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for raw in self.proc.stdout:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()

    def wait_log(self, message, addr, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    try:
                        fields = json.loads(line).get("fields", {})
                    except ValueError:
                        continue
                    if fields.get("message") == message and fields.get("addr") == addr:
                        return True
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return False
                self.cond.wait(min(left, 0.5))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        with self.cond:
            return list(self.lines)


def fail(why, server):
    lines = server.stop()
    print("arm64: " + why, file=sys.stderr)
    print("arm64: the server's last lines (exit %s):" % server.proc.returncode, file=sys.stderr)
    for line in lines[-30:]:
        print("  " + line, file=sys.stderr)
    return 1


def main():
    sysroot, binary = sys.argv[1], sys.argv[2]
    receiver = Receiver()
    server = Server(["qemu-aarch64", "-L", sysroot, binary, "--json-logs", "--node-id", "arm64-smoke",
                     "--ingest-url", receiver.url, "tcp"])
    started = time.monotonic()
    if not server.wait_log("TCP lurkmere sink listening", "0.0.0.0:6379", STARTUP_SECONDS):
        return fail("the redis emulator did not start listening within %ds" % STARTUP_SECONDS, server)
    print("arm64: tcp mode listening after %.1fs" % (time.monotonic() - started))
    r = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", "6379", "--no-auth-warning", "--user", USER,
                        "--pass", PASSWORD, "GET", "k"], stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=30)
    print("arm64: redis-cli said %r" % (r.stdout + r.stderr).strip())
    event = receiver.wait_for(lambda e: e.get("username") == USER and e.get("protocol") == "redis", EVENT_SECONDS)
    if event is None:
        return fail("no redis event for %s reached the receiver within %ds (received: %r)"
                    % (USER, EVENT_SECONDS, receiver.events), server)
    params = event.get("raw_params")
    if params != {"command": "AUTH", "user": USER, "password": PASSWORD}:
        return fail("the event's raw_params are %r" % (params,), server)
    server.stop()
    print("arm64: the redis AUTH of %s reached the receiver" % USER)
    return 0


if __name__ == "__main__":
    sys.exit(main())
