"""FTP, SMTP, Telnet, RDP and SMB emulators against real clients: what each client saw, and the
event the ingest receiver got (or, for logins without a decoy name, the detection log line)."""
import base64
import ftplib
import json
import os
import shutil
import socket
import subprocess
import time

import pytest

from conftest import IngestReceiver, start_sink

HERE = os.path.dirname(os.path.abspath(__file__))
DEBIAN_PYTHON = "/usr/bin/python3"  # the interpreter python3-impacket is installed for
PORTS = {"ftp": 21, "smtp": 25, "telnet": 23, "rdp": 3389, "smb": 445}

# The fixed answers, field by field.
RDP_CONFIRM = bytes.fromhex("0300 0013 0e d0 0000 0000 00 02 00 0800 00000000")
SMB_NEGOTIATE = bytes.fromhex(
    "00000080"
    "fe534d42 4000 0000 00000000 0000 0100 01000000 00000000"
    "0000000000000000 00000000 00000000 0000000000000000 00000000000000000000000000000000"
    "4100 0100 1103 0000 0102030405060708090a0b0c0d0e0f10"
    "2f000000 00001000 00001000 00001000 0000000000000000 0000000000000000 8000 0000 00000000"
)
SMB_SETUP = bytes.fromhex(
    "00000048"
    "fe534d42 4000 0000 6d0000c0 0100 0100 01000000 00000000"
    "0000000000000000 00000000 00000000 0000000000000000 00000000000000000000000000000000"
    "0900 0000 4800 0000"
)


@pytest.fixture(scope="module")
def server():
    receiver = IngestReceiver()
    proc = start_sink(["tcp"], ingest=receiver)
    try:
        for port in PORTS.values():
            proc.wait_listening(port)
        yield proc, receiver
    finally:
        proc.stop()
        receiver.close()


def event_for(receiver, protocol, username, timeout=10):
    """The event of this protocol and user name; each test uses a user name of its own."""
    return receiver.wait_matching(lambda e: e.get("protocol") == protocol and e.get("username") == username,
                                  timeout=timeout)[0]


def check_envelope(ev, protocol, depth="interaction"):
    assert ev["protocol"] == protocol
    assert ev["detection_type"] == "LURKMERE_TRIGGERED"
    assert ev["evidence_depth"] == depth
    assert ev["client_ip"] == "127.0.0.1"
    assert ev["transport"] == "tcp"
    assert isinstance(ev["client_port"], int) and ev["client_port"] > 0
    for absent in ("database", "application", "qname", "qtype", "node_id"):
        assert absent not in ev


def triggered(proc, protocol):
    return proc.find_logs("LURKMERE TRIGGERED", protocol=protocol)


def wait_more_triggered(proc, protocol, before, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        logs = triggered(proc, protocol)
        if len(logs) > before:
            return logs[before:]
        time.sleep(0.05)
    raise AssertionError("no new LURKMERE TRIGGERED for %s" % protocol)


def wait_triggered_count(proc, protocol, before, n, timeout=15):
    """The LURKMERE TRIGGERED logs of this protocol after the first `before`, once there are n."""
    deadline = time.monotonic() + timeout
    while True:
        logs = triggered(proc, protocol)[before:]
        if len(logs) >= n or time.monotonic() > deadline:
            return logs
        time.sleep(0.05)


def write_list(path, items):
    path.write_text("".join(item + "\n" for item in items))
    return str(path)


def run_tool(cmd, cwd, timeout=60):
    r = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return (r.stdout + r.stderr).decode(errors="replace")


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def recv_until_close(sock):
    chunks = []
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


# FTP


def test_ftp_ftplib_login_is_refused_and_reported(server):
    proc, receiver = server
    ftp = ftplib.FTP()
    assert ftp.connect("127.0.0.1", 21, timeout=5) == "220 FTP Server ready."
    assert ftp.sendcmd("SYST") == "215 UNIX Type: L8"
    assert ftp.sendcmd("FEAT") == "211-Features:\n UTF8\n211 End"
    assert ftp.sendcmd("PWD") == '257 "/" is current directory'
    with pytest.raises(ftplib.error_perm, match="^502 Command not implemented.$"):
        ftp.sendcmd("AUTH TLS")
    with pytest.raises(ftplib.error_perm, match="^530 Please login with USER and PASS.$"):
        ftp.sendcmd("LIST")
    with pytest.raises(ftplib.error_perm, match="^530 Login incorrect.$"):
        ftp.login("tw_ftplib", "Winter2024!")
    ftp.close()

    ev = event_for(receiver, "ftp", "tw_ftplib")
    check_envelope(ev, "ftp")
    assert ev["raw_params"] == {"user": "tw_ftplib", "password": "Winter2024!"}
    log = proc.wait_log("LURKMERE TRIGGERED", protocol="ftp", username='Some("tw_ftplib")')
    assert log["fields"]["database"] == "None"


def test_ftp_curl_sees_access_denied(server):
    _, receiver = server
    r = subprocess.run(["curl", "-sS", "-v", "--max-time", "10", "ftp://tw_curl:pa%3Ass@127.0.0.1/"],
                       capture_output=True, timeout=20)
    assert r.returncode == 67, r.stderr  # "access denied"
    said = [line for line in r.stderr.decode().splitlines() if line.startswith(("< ", "> "))]
    assert said == [
        "< 220 FTP Server ready.",
        "> USER tw_curl",
        "< 331 Password required for user.",
        "> PASS pa:ss",
        "< 530 Login incorrect.",
    ]
    ev = event_for(receiver, "ftp", "tw_curl")
    check_envelope(ev, "ftp")
    assert ev["raw_params"] == {"user": "tw_curl", "password": "pa:ss"}


def test_ftp_user_then_close_is_not_reported(server):
    proc, _ = server
    with socket.create_connection(("127.0.0.1", 21), timeout=5) as s:
        assert recv_exact(s, 23) == b"220 FTP Server ready.\r\n"
        s.sendall(b"USER tw_ftp_closed\r\n")
        assert recv_exact(s, 33) == b"331 Password required for user.\r\n"
        s.shutdown(socket.SHUT_WR)
        assert recv_until_close(s) == b""
    proc.wait_log("Connection handling failed", protocol="ftp", e='InvalidProtocol("Connection closed")')
    assert not proc.find_logs("LURKMERE TRIGGERED", username='Some("tw_ftp_closed")')


# SMTP


def swaks(*args):
    return subprocess.run(["swaks", "--server", "127.0.0.1", "--port", "25", "--ehlo", "client.test",
                           "--from", "a@example.com", "--to", "b@example.com", "--quit-after", "AUTH",
                           "--timeout", "10", *args], capture_output=True, timeout=30)


def test_smtp_swaks_auth_plain(server):
    _, receiver = server
    r = swaks("--auth", "PLAIN", "--auth-user", "tw_swaks", "--auth-password", "s3cret pw")
    out = r.stdout.decode()
    assert "<-  220 " in out and " ESMTP ready" in out
    assert "<-  250-AUTH LOGIN PLAIN" in out and "<-  250 OK" in out
    token = base64.b64encode(b"\0tw_swaks\0s3cret pw").decode()
    assert " -> AUTH PLAIN " + token in out
    assert "<** 535 5.7.8 Authentication credentials invalid" in out
    ev = event_for(receiver, "smtp", "tw_swaks")
    check_envelope(ev, "smtp")
    assert ev["raw_params"] == {"client_domain": "client.test", "user": "tw_swaks", "password": "s3cret pw"}


def test_smtp_swaks_auth_login(server):
    _, receiver = server
    r = swaks("--auth", "LOGIN", "--auth-user", "tw_swlogin", "--auth-password", "pw5")
    out = r.stdout.decode()
    lines = [line for line in out.splitlines() if "334" in line or "535" in line or " -> AUTH" in line]
    assert lines == [
        " -> AUTH LOGIN",
        "<-  334 VXNlcm5hbWU6",
        "<-  334 UGFzc3dvcmQ6",
        "<** 535 5.7.8 Authentication credentials invalid",
    ]
    ev = event_for(receiver, "smtp", "tw_swlogin")
    check_envelope(ev, "smtp")
    assert ev["raw_params"] == {"client_domain": "client.test", "user": "tw_swlogin", "password": "pw5"}


# Telnet


def test_telnet_scripted_login(server):
    _, receiver = server
    with socket.create_connection(("127.0.0.1", 23), timeout=5) as s:
        assert recv_exact(s, 29) == b"\r\nWelcome to server.\r\nlogin: "
        s.sendall(b"tw_telnet\r\n")
        assert recv_exact(s, 10) == b"Password: "
        s.sendall(b"p4ss word\r\n")
        assert recv_until_close(s) == b"\r\nLogin incorrect\r\n"
    ev = event_for(receiver, "telnet", "tw_telnet")
    check_envelope(ev, "telnet")
    assert ev["raw_params"] == {"user": "tw_telnet", "password": "p4ss word"}


def test_telnet_negotiation_is_refused_and_cr_nul_ends_lines(server):
    _, receiver = server
    with socket.create_connection(("127.0.0.1", 23), timeout=5) as s:
        assert recv_exact(s, 29) == b"\r\nWelcome to server.\r\nlogin: "
        # DO ECHO, WILL TERMINAL-TYPE, a terminal-type subnegotiation, then the name ended by CR NUL.
        s.sendall(b"\xff\xfd\x01\xff\xfb\x18\xff\xfa\x18\x00xterm\xff\xf0tw_telnet_iac\r\x00")
        assert recv_exact(s, 16) == b"\xff\xfc\x01\xff\xfe\x18Password: "  # WONT ECHO, DONT TERMINAL-TYPE
        # DO ECHO again gets no second refusal; DO SUPPRESS-GO-AHEAD does; a NOP inside the password.
        s.sendall(b"\xff\xfd\x01\xff\xfd\x03p4\xff\xf1ss\r\x00")
        assert recv_until_close(s) == b"\xff\xfc\x03\r\nLogin incorrect\r\n"
    ev = event_for(receiver, "telnet", "tw_telnet_iac")
    check_envelope(ev, "telnet")
    assert ev["raw_params"] == {"user": "tw_telnet_iac", "password": "p4ss"}


TELNET_TOOLS = {
    "hydra": lambda users, passwords: ["hydra", "-I", "-t", "2", "-w", "10", "-L", users, "-P", passwords,
                                       "telnet://127.0.0.1"],
    "medusa": lambda users, passwords: ["medusa", "-h", "127.0.0.1", "-U", users, "-P", passwords, "-M", "telnet",
                                        "-t", "2"],
}


@pytest.mark.parametrize("tool", sorted(TELNET_TOOLS))
def test_telnet_brute_force_tools_have_every_attempt_captured(server, tool, tmp_path):
    _, receiver = server
    users = ["tw_%s_tn1" % tool, "tw_%s_tn2" % tool]
    passwords = ["Winter2024!", "pa ss"]
    out = run_tool(TELNET_TOOLS[tool](write_list(tmp_path / "users", users), write_list(tmp_path / "pw", passwords)),
                   tmp_path)
    assert "0 valid password" in out if tool == "hydra" else "ACCOUNT FOUND" not in out, out
    for user in users:
        got = receiver.wait_matching(lambda e, u=user: e.get("protocol") == "telnet" and e.get("username") == u,
                                     n=len(passwords))
        assert sorted(e["raw_params"]["password"] for e in got) == sorted(passwords), got


def test_telnet_close_after_the_name_is_reported(server):
    _, receiver = server
    with socket.create_connection(("127.0.0.1", 23), timeout=5) as s:
        assert recv_exact(s, 29) == b"\r\nWelcome to server.\r\nlogin: "
        s.sendall(b"tw_telnet_gone\r\n")
        assert recv_exact(s, 10) == b"Password: "
    ev = event_for(receiver, "telnet", "tw_telnet_gone")
    check_envelope(ev, "telnet")
    assert ev["raw_params"] == {"user": "tw_telnet_gone"}


# RDP


@pytest.mark.skipif(not (shutil.which("xfreerdp") and shutil.which("xvfb-run")), reason="needs freerdp2-x11 and xvfb")
def test_rdp_xfreerdp_cookie_and_negotiation(server):
    _, receiver = server
    r = subprocess.run(["xvfb-run", "-a", "xfreerdp", "/v:127.0.0.1", "/u:tw_xfreerdp", "/p:pw", "/cert:ignore",
                        "+auth-only"], capture_output=True, timeout=60)
    out = (r.stdout + r.stderr).decode(errors="replace")
    # It asked for TLS or CredSSP, was offered standard RDP security, and the server hung up.
    assert r.returncode != 0, out
    assert "Authentication only, exit status 1" in out
    ev = event_for(receiver, "rdp", "tw_xfreerdp", timeout=20)
    check_envelope(ev, "rdp")
    assert ev["raw_params"] == {"x224_type": "connection_request", "username": "tw_xfreerdp",
                                "requested_protocols": "TLS,CredSSP"}


def test_rdp_connection_confirm_bytes(server):
    _, receiver = server
    cookie = b"Cookie: mstshash=tw_rdp_raw\r\n"
    x224 = b"\xe0\x00\x00\x00\x00\x00" + cookie + bytes.fromhex("01000800 0b000000")
    pdu = bytes([len(x224)]) + x224
    request = b"\x03\x00" + (len(pdu) + 4).to_bytes(2, "big") + pdu
    with socket.create_connection(("127.0.0.1", 3389), timeout=5) as s:
        s.sendall(request)
        assert recv_until_close(s) == RDP_CONFIRM
    ev = event_for(receiver, "rdp", "tw_rdp_raw")
    assert ev["raw_params"] == {"x224_type": "connection_request", "username": "tw_rdp_raw",
                                "requested_protocols": "TLS,CredSSP"}


# SMB


def test_smb_smbclient_negotiates_and_is_counted(server):
    proc, _ = server
    before = len(triggered(proc, "smb"))
    r = subprocess.run(["smbclient", "-L", "//127.0.0.1", "-U", "tw_smbclient%pw", "-t", "10"],
                       capture_output=True, timeout=30)
    out = (r.stdout + r.stderr).decode(errors="replace")
    assert r.returncode != 0
    # A 3.1.1 answer without negotiate contexts is one smbclient will not go on with.
    assert "NT_STATUS_INVALID_NETWORK_RESPONSE" in out, out
    new = wait_more_triggered(proc, "smb", before)
    assert new[0]["fields"]["username"] == "None"  # no user name before an AUTHENTICATE: not shipped


def test_smb_impacket_unprompted_authenticate(server):
    _, receiver = server
    r = subprocess.run([DEBIAN_PYTHON, os.path.join(HERE, "rem1", "smb_client.py"), "445", "tw_impacket",
                        "Passw0rd", "CORP"], capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr.decode()
    seen = json.loads(r.stdout)
    assert bytes.fromhex(seen["negotiate"]) == SMB_NEGOTIATE
    assert seen["negotiate_status"] == 0 and seen["dialect"] == 0x0311
    assert bytes.fromhex(seen["setup"]) == SMB_SETUP
    assert seen["setup_status"] == 0xC000006D  # STATUS_LOGON_FAILURE, as impacket reads it
    assert seen["closed_after"]
    ev = event_for(receiver, "smb", "tw_impacket")
    check_envelope(ev, "smb")
    assert ev["raw_params"] == {"smb_version": "2", "command": "session_setup", "ntlmssp_type": "auth",
                                "domain": "CORP", "username": "tw_impacket"}


def test_smb_impacket_connection_stops_at_logon_failure(server):
    proc, _ = server
    before = len(triggered(proc, "smb"))
    script = (
        "from impacket.smbconnection import SMBConnection\n"
        "c = SMBConnection('127.0.0.1', '127.0.0.1', sess_port=445, timeout=5)\n"
        "print(hex(c.getDialect()))\n"
        "try:\n"
        "    c.login('tw_imp_std', 'pw', 'CORP')\n"
        "    print('logged in')\n"
        "except Exception as e:\n"
        "    print('refused')\n"
    )
    r = subprocess.run([DEBIAN_PYTHON, "-c", script], capture_output=True, timeout=30)
    assert r.stdout.decode().split() == ["0x311", "refused"], r.stderr.decode()
    new = wait_more_triggered(proc, "smb", before)
    # The standard exchange only ever sends an NTLMSSP NEGOTIATE: no user name is revealed.
    assert new[0]["fields"]["username"] == "None"


SMB_TOOLS = {
    # hydra's smb module speaks SMB1; it takes a success for the status it reads at SMB1 offsets.
    "hydra": (lambda users, passwords: ["hydra", "-I", "-t", "1", "-w", "10", "-L", users, "-P", passwords,
                                        "smb://127.0.0.1"], "1 of 1 target completed, 0 valid password found"),
    # medusa tries a user's next password on the same connection, which the emulator has closed; one
    # password per user keeps every attempt on a connection of its own.
    "medusa": (lambda users, passwords: ["medusa", "-h", "127.0.0.1", "-U", users, "-P", passwords, "-M", "smbnt",
                                         "-t", "1"], "ACCOUNT CHECK: [smbnt]"),
}


@pytest.mark.parametrize("tool", sorted(SMB_TOOLS))
def test_smb_brute_force_tools_report_no_valid_credential(server, tool, tmp_path):
    proc, _ = server
    users = ["tw_%s_smb1" % tool, "tw_%s_smb2" % tool]
    passwords = ["Summer2025"] if tool == "medusa" else ["Summer2025", "hunter2"]
    before = len(triggered(proc, "smb"))
    command, expected = SMB_TOOLS[tool]
    out = run_tool(command(write_list(tmp_path / "users", users), write_list(tmp_path / "pw", passwords)), tmp_path)
    assert expected in out, out
    for claim in ("ACCOUNT FOUND", "[SUCCESS", "login: tw_"):  # medusa's and hydra's ways of reporting a hit
        assert claim not in out, out
    attempts = len(users) * len(passwords)
    logs = wait_triggered_count(proc, "smb", before, attempts)
    assert len(logs) >= attempts, out
    # SMB1 SESSION_SETUP_ANDX carries its account name outside NTLMSSP, where the emulator does not look.
    assert {log["fields"]["username"] for log in logs} == {"None"}


def test_bad_streams_end_only_their_own_session(server):
    proc, receiver = server
    hostile = [
        (21, b"A" * 70000),                              # a line that never ends
        (23, b"C" * 70000),                              # a line that never ends
        (23, b"\xff\xfa\x18" + b"x" * 70000),            # a subnegotiation that never ends
        (3389, b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc"),  # TLS where a TPKT belongs
        (445, b"\x00\x00\x00\x10GET / HTTP/1.1"),         # not SMB
        (25, b"AUTH LOGIN\r\n" + b"B" * 70000),          # an endless response line
    ]
    for port, payload in hostile:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            try:
                s.sendall(payload)
                s.settimeout(5)
                recv_until_close(s)
            except (BrokenPipeError, ConnectionResetError):
                pass
    proc.wait_log("Connection handling failed", protocol="rdp", e='InvalidProtocol("Not a TPKT packet")')
    proc.wait_log("Connection handling failed", protocol="smb", e='InvalidProtocol("Not an SMB packet")')
    for protocol in ("ftp", "telnet", "smtp"):
        proc.wait_log("Connection handling failed", protocol=protocol,
                      e='InvalidProtocol("Message exceeds the 65536-byte limit")')
    proc.wait_log("Connection handling failed", protocol="telnet",
                  e='InvalidProtocol("Telnet subnegotiation exceeds the 4096-byte limit")')
    # The emulators still serve the next client.
    with socket.create_connection(("127.0.0.1", 23), timeout=5) as s:
        assert recv_exact(s, 29) == b"\r\nWelcome to server.\r\nlogin: "
        s.sendall(b"tw_after_abuse\r\n")
        assert recv_exact(s, 10) == b"Password: "
        s.sendall(b"x\r\n")
        assert recv_until_close(s) == b"\r\nLogin incorrect\r\n"
    assert event_for(receiver, "telnet", "tw_after_abuse")["raw_params"]["password"] == "x"
    assert proc.returncode is None
