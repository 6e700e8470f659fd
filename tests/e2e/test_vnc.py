"""TigerVNC's viewer under Xvfb and a raw RFB session against the VNC emulator."""
import os
import socket
import subprocess
import threading
import time

import pytest

from helpers import check_envelope, run, server_challenge


def vnc_response(password, challenge):
    """What a VNC client answers: DES of the challenge under the bit-reversed password bytes."""
    key = bytes(int("{:08b}".format(b)[::-1], 2) for b in password.encode()[:8].ljust(8, b"\0"))
    r = run(["openssl", "enc", "-des-ecb", "-nopad", "-K", key.hex(), "-provider", "legacy", "-provider", "default"],
            input=challenge)
    assert r.returncode == 0, r.stderr
    return r.stdout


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


def test_tigervnc_password_becomes_a_stable_user_name(tcp_sink, xvfb, tmp_path):
    proc, receiver = tcp_sink
    challenge = server_challenge()
    user = "tw_vnc_" + vnc_response("tw-s3cret", challenge).hex()

    def logins():
        return [e for e in list(receiver.events) if e and e.get("username") == user]

    out = tigervnc_login(xvfb, "tw-s3cret", tmp_path, lambda: len(logins()) >= 1)
    assert "Using RFB protocol version 3.8" in out and "Choosing security type VncAuth(2)" in out, out
    # The refusal's reason, as the viewer got it from the 29-byte SecurityResult.
    assert "Authentication failure: Authentication failed" in out, out
    event = logins()[0]
    check_envelope(event, "vnc", depth="attribution")
    assert event["raw_params"] == {
        "client_version": "RFB 003.008",
        "selected_security_type": "2",
        "auth_response": user[len("tw_vnc_"):],
    }
    # The same password gives the same name in a new session.
    tigervnc_login(xvfb, "tw-s3cret", tmp_path, lambda: len(logins()) >= 2)
    assert len(logins()) == 2


def test_vnc_type_with_version_times_out(tcp_sink):
    proc, _ = tcp_sink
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
