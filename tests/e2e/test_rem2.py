"""VNC, LDAP, Docker API and admin-panel emulators against real clients and the real binary."""
import base64
import json
import os
import socket
import subprocess
import threading
import time

import pytest

from conftest import IngestReceiver, start_sink, tcp_exchange

DOCKER = "/usr/bin/docker"  # the Debian package's client, not any other on PATH

ADMIN_REPLY = (
    b"HTTP/1.1 401 Unauthorized\r\n"
    b'WWW-Authenticate: Basic realm="Admin Panel"\r\n'
    b"Content-Type: text/html\r\n"
    b"Content-Length: 12\r\n"
    b"Connection: close\r\n"
    b"\r\n"
    b"Unauthorized"
)
DOCKER_REPLY = (
    b"HTTP/1.1 200 OK\r\n"
    b"Content-Type: application/json\r\n"
    b"Server: Docker/24.0.7\r\n"
    b"Content-Length: 38\r\n"
    b"Connection: close\r\n"
    b"\r\n"
    b'{"message":"Docker daemon is running"}'
)


@pytest.fixture(scope="module")
def rem2():
    receiver = IngestReceiver()
    proc = start_sink(["tcp"], ingest=receiver)
    for port in (5900, 389, 2375, 8080):
        proc.wait_listening(port)
    yield proc, receiver
    proc.stop()
    receiver.close()


def wait_event(receiver, pred, timeout=10):
    """The first shipped event for which pred holds."""
    return receiver.wait_matching(pred, timeout=timeout)[0]


def run(cmd, timeout=30, **kwargs):
    return subprocess.run(cmd, capture_output=True, timeout=timeout, **kwargs)


def common_fields(event, protocol):
    assert event["protocol"] == protocol
    assert event["detection_type"] == "LURKMERE_TRIGGERED"
    assert event["transport"] == "tcp"
    assert event["client_ip"] == "127.0.0.1"
    assert 0 < event["client_port"] < 65536
    assert "node_id" not in event and "database" not in event and "application" not in event


# ---------------------------------------------------------------- http_admin


@pytest.mark.parametrize(
    "user,password",
    [("tw_admin", "s3cret"), ("tw_ops", "pa:ss:word"), ("tw_empty", "")],
)
def test_curl_basic_auth_is_refused_and_reported(rem2, user, password):
    proc, receiver = rem2
    r = run(["curl", "-s", "-i", "-u", "%s:%s" % (user, password), "http://127.0.0.1:8080/admin"])
    assert r.returncode == 0, r.stderr
    assert r.stdout == ADMIN_REPLY  # -i shows the head exactly as received
    event = wait_event(receiver, lambda e: e["protocol"] == "http_admin" and e.get("username") == user)
    common_fields(event, "http_admin")
    assert event["evidence_depth"] == "interaction"
    ua = event["raw_params"]["user_agent"]
    assert ua.startswith("curl/")
    assert event["raw_params"] == {
        "method": "GET",
        "path": "/admin",
        "user": user,
        "password": password,
        "user_agent": ua,
    }
    proc.wait_log("LURKMERE TRIGGERED", protocol="http_admin", username='Some("%s")' % user)


def test_curl_without_decoy_user_is_logged_not_shipped(rem2):
    proc, receiver = rem2
    r = run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %header{www-authenticate}",
             "-u", "operator:x", "http://127.0.0.1:8080/login?next=/"])
    assert r.stdout == b'401 Basic realm="Admin Panel"', r.stderr
    proc.wait_log("LURKMERE TRIGGERED", protocol="http_admin", username='Some("operator")')
    time.sleep(0.5)
    assert not [e for e in receiver.events if e and e.get("username") == "operator"]


# ---------------------------------------------------------------- docker_api


def test_docker_client_with_a_decoy_path(rem2, tmp_path):
    proc, receiver = rem2
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "DOCKER_CONFIG": str(tmp_path)}
    r = run([DOCKER, "-H", "tcp://127.0.0.1:2375/tw_prod", "ps"], env=env)
    # The ping passed; the listing got the daemon's message instead of a list, and the client says so.
    assert r.returncode == 1
    assert r.stderr == b"json: cannot unmarshal object into Go value of type []types.Container\n"
    # One connection, one request, one event: the ping and then the listing.
    ping = wait_event(receiver, lambda e: e.get("username") == "tw_prod" and e["raw_params"]["path"] == "/tw_prod/_ping")
    listing = wait_event(
        receiver, lambda e: e.get("username") == "tw_prod" and e["raw_params"]["path"].endswith("/containers/json"))
    for event in (ping, listing):
        common_fields(event, "docker_api")
        assert event["evidence_depth"] == "interaction"
        assert event["raw_params"]["user"] == "tw_prod"
        assert event["raw_params"]["host"] == "127.0.0.1:2375"
        assert "no_auth" not in event["raw_params"]
    assert ping["raw_params"]["method"] == "HEAD"
    assert ping["raw_params"]["user_agent"].startswith("Docker-Client/20.10.24")
    # The ping reply names no API version, so the client falls back to the oldest it knows.
    assert listing["raw_params"]["method"] == "GET"
    assert listing["raw_params"]["path"] == "/tw_prod/v1.24/containers/json"


def test_docker_pull_carries_registry_credentials(rem2, tmp_path):
    proc, receiver = rem2
    auth = base64.b64encode(b"tw_registry:hunter2").decode()
    (tmp_path / "config.json").write_text(json.dumps({"auths": {"https://index.docker.io/v1/": {"auth": auth}}}))
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "DOCKER_CONFIG": str(tmp_path)}
    r = run([DOCKER, "-H", "tcp://127.0.0.1:2375/tw_pull", "pull", "alpine:3.19"], env=env)
    # The 200 reads as a finished pull to the client.
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == b"docker.io/library/alpine:3.19"
    event = wait_event(
        receiver,
        lambda e: e["protocol"] == "docker_api" and "registry_auth" in e["raw_params"]
        and e["raw_params"]["path"].startswith("/tw_pull/"),
    )
    params = event["raw_params"]
    assert params["method"] == "POST"
    assert "/images/create" in params["path"]
    # Stored as sent: the client's base64url JSON credentials, which decode to the configured user.
    raw = params["registry_auth"]
    decoded = json.loads(base64.urlsafe_b64decode(raw + "=" * (-len(raw) % 4)))
    assert decoded["username"] == "tw_registry" and decoded["password"] == "hunter2"


def test_docker_reply_bytes(rem2):
    _, receiver = rem2
    got = tcp_exchange(2375, b"GET /tw_raw/info HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t0k\r\n\r\n")
    assert got == DOCKER_REPLY
    event = wait_event(receiver, lambda e: e.get("username") == "tw_raw")
    assert event["raw_params"]["authorization"] == "Bearer t0k"


# ---------------------------------------------------------------- ldap


@pytest.mark.parametrize("tool", ["ldapwhoami", "ldapsearch"])
def test_ldap_simple_bind_is_refused_and_reported(rem2, tool):
    proc, receiver = rem2
    dn = "tw_%s_admin" % tool
    cmd = [tool, "-x", "-H", "ldap://127.0.0.1:389", "-D", dn, "-w", "Pa55 w0rd"]
    if tool == "ldapsearch":
        cmd += ["-b", "dc=corp,dc=example", "(objectClass=*)"]
    r = run(cmd)
    assert r.returncode == 49, (r.stdout, r.stderr)  # invalidCredentials
    assert b"Invalid credentials (49)" in r.stderr
    event = wait_event(receiver, lambda e: e["protocol"] == "ldap" and e.get("username") == dn)
    common_fields(event, "ldap")
    assert event["evidence_depth"] == "interaction"
    assert event["raw_params"] == {
        "message_id": "1",
        "operation": "bind",
        "ldap_version": "3",
        "username": dn,
        "password": "Pa55 w0rd",
    }


def test_ldap_dn_without_prefix_is_logged_only(rem2):
    proc, receiver = rem2
    r = run(["ldapwhoami", "-x", "-H", "ldap://127.0.0.1", "-D", "cn=admin,dc=corp", "-w", "x"])
    assert r.returncode == 49
    proc.wait_log("LURKMERE TRIGGERED", protocol="ldap", username='Some("cn=admin,dc=corp")')


def test_ldap_reply_bytes(rem2):
    got = tcp_exchange(389, bytes.fromhex("300c020101600702010304008000"))
    assert got == bytes.fromhex("300c02010161070a01310400 0400".replace(" ", ""))


# ---------------------------------------------------------------- vnc


def vnc_response(password, challenge):
    """What a VNC client answers: DES of the challenge under the bit-reversed password bytes."""
    key = bytes(int("{:08b}".format(b)[::-1], 2) for b in password.encode()[:8].ljust(8, b"\0"))
    r = run(["openssl", "enc", "-des-ecb", "-nopad", "-K", key.hex(), "-provider", "legacy", "-provider", "default"],
            input=challenge)
    assert r.returncode == 0, r.stderr
    return r.stdout


def server_challenge():
    with socket.create_connection(("127.0.0.1", 5900), timeout=5) as s:
        assert s.recv(12) == b"RFB 003.008\n"
        s.sendall(b"RFB 003.008\n")
        assert s.recv(2) == b"\x01\x02"
        s.sendall(b"\x02")
        challenge = b""
        while len(challenge) < 16:
            challenge += s.recv(16 - len(challenge))
        s.sendall(b"\0" * 16)
        failure = b""
        while True:
            chunk = s.recv(64)
            if not chunk:
                break
            failure += chunk
        assert failure == b"\x00\x00\x00\x01\x00\x00\x00\x15Authentication failed"
        return challenge


@pytest.fixture(scope="module")
def xvfb():
    # Xvfb picks a free display itself and writes its number to the pipe.
    rfd, wfd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-nolisten", "tcp", "-screen", "0", "640x480x24"],
                            pass_fds=(wfd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(wfd)
    with os.fdopen(rfd) as f:
        number = f.readline().strip()
    assert number, "Xvfb did not start"
    yield ":" + number
    proc.terminate()
    proc.wait(timeout=10)


def tigervnc_login(display, password, tmp_path, done):
    """Runs TigerVNC's viewer with a password file until done() holds; returns what it printed.

    After a refused login the viewer waits for the user, so it is ended once the event is in.
    """
    passwd = tmp_path / "passwd"
    enc = run(["vncpasswd", "-f"], input=(password + "\n").encode())
    assert enc.returncode == 0, enc.stderr
    passwd.write_bytes(enc.stdout)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "DISPLAY": display}
    viewer = subprocess.Popen(
        ["vncviewer", "-passwd", str(passwd), "-AlertOnFatalError=0", "-SecurityTypes", "VncAuth", "127.0.0.1::5900"],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(viewer.stdout), daemon=True)
    reader.start()
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and viewer.poll() is None:
            if done() and any(b"Authentication failure" in line for line in list(lines)):
                break
            time.sleep(0.05)
    finally:
        viewer.kill()
        viewer.wait(timeout=10)
        reader.join(timeout=10)
    return b"".join(lines).decode("utf-8", "replace")


def test_tigervnc_password_becomes_a_stable_user_name(rem2, xvfb, tmp_path):
    proc, receiver = rem2
    challenge = server_challenge()
    user = "tw_vnc_" + vnc_response("tw-s3cret", challenge).hex()

    def logins():
        return [e for e in list(receiver.events) if e and e.get("username") == user]

    out = tigervnc_login(xvfb, "tw-s3cret", tmp_path, lambda: len(logins()) >= 1)
    assert "Using RFB protocol version 3.8" in out and "Choosing security type VncAuth(2)" in out, out
    # The refusal's reason, as the viewer got it from the 29-byte SecurityResult.
    assert "Authentication failure: Authentication failed" in out, out
    event = logins()[0]
    common_fields(event, "vnc")
    assert event["evidence_depth"] == "attribution"
    assert event["raw_params"] == {
        "client_version": "RFB 003.008",
        "selected_security_type": "2",
        "auth_response": user[len("tw_vnc_"):],
    }
    # The same password gives the same name in a new session.
    tigervnc_login(xvfb, "tw-s3cret", tmp_path, lambda: len(logins()) >= 2)
    assert len(logins()) == 2


def test_vnc_type_with_version_times_out(rem2):
    proc, _ = rem2
    with socket.create_connection(("127.0.0.1", 5900), timeout=15) as s:
        port = s.getsockname()[1]
        assert s.recv(12) == b"RFB 003.008\n"
        s.sendall(b"RFB 003.008\n\x02")  # the type byte rides with the version and is dropped
        assert s.recv(2) == b"\x01\x02"
        start = time.monotonic()
        assert s.recv(16) == b""  # nothing more, then the close
        assert 9 <= time.monotonic() - start <= 13
    proc.wait_log("Connection handling failed", protocol="vnc", peer_addr="127.0.0.1:%d" % port,
                  e='InvalidProtocol("Security type timeout")')


# ---------------------------------------------------------------- hostile input


HOSTILE = [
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


@pytest.mark.parametrize("port,payload,error,protocol", HOSTILE)
def test_hostile_streams_end_only_their_own_session(rem2, port, payload, error, protocol):
    proc, receiver = rem2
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
