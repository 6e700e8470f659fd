"""swaks with AUTH PLAIN and AUTH LOGIN against the SMTP emulator."""
import base64
import subprocess

from helpers import check_envelope, event_for


def swaks(*args):
    return subprocess.run(["swaks", "--server", "127.0.0.1", "--port", "25", "--ehlo", "client.test",
                           "--from", "a@example.com", "--to", "b@example.com", "--quit-after", "AUTH",
                           "--timeout", "10", *args], capture_output=True, timeout=30)


def test_smtp_swaks_auth_plain(tcp_sink):
    _, receiver = tcp_sink
    r = swaks("--auth", "PLAIN", "--auth-user", "tw_swaks", "--auth-password", "s3cret pw")
    out = r.stdout.decode()
    assert "<-  220 " in out and " ESMTP ready" in out
    assert "<-  250-AUTH LOGIN PLAIN" in out and "<-  250 OK" in out
    token = base64.b64encode(b"\0tw_swaks\0s3cret pw").decode()
    assert " -> AUTH PLAIN " + token in out
    assert "<** 535 5.7.8 Authentication credentials invalid" in out
    ev = event_for(receiver, "tw_swaks", "smtp")
    check_envelope(ev, "smtp")
    assert ev["raw_params"] == {"client_domain": "client.test", "user": "tw_swaks", "password": "s3cret pw"}


def test_smtp_swaks_auth_login(tcp_sink):
    _, receiver = tcp_sink
    r = swaks("--auth", "LOGIN", "--auth-user", "tw_swlogin", "--auth-password", "pw5")
    out = r.stdout.decode()
    lines = [line for line in out.splitlines() if "334" in line or "535" in line or " -> AUTH" in line]
    assert lines == [
        " -> AUTH LOGIN",
        "<-  334 VXNlcm5hbWU6",
        "<-  334 UGFzc3dvcmQ6",
        "<** 535 5.7.8 Authentication credentials invalid",
    ]
    ev = event_for(receiver, "tw_swlogin", "smtp")
    check_envelope(ev, "smtp")
    assert ev["raw_params"] == {"client_domain": "client.test", "user": "tw_swlogin", "password": "pw5"}
