"""ftplib and curl against the FTP emulator, and a session that ends before its password."""
import ftplib
import socket
import subprocess

import pytest

from helpers import check_envelope, event_for, recv_exact, recv_until_close


def test_ftp_ftplib_login_is_refused_and_reported(tcp_sink):
    proc, receiver = tcp_sink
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

    ev = event_for(receiver, "tw_ftplib", "ftp")
    check_envelope(ev, "ftp")
    assert ev["raw_params"] == {"user": "tw_ftplib", "password": "Winter2024!"}
    log = proc.wait_log("LURKMERE TRIGGERED", protocol="ftp", username='Some("tw_ftplib")')
    assert log["fields"]["database"] == "None"


def test_ftp_curl_sees_access_denied(tcp_sink):
    _, receiver = tcp_sink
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
    ev = event_for(receiver, "tw_curl", "ftp")
    check_envelope(ev, "ftp")
    assert ev["raw_params"] == {"user": "tw_curl", "password": "pa:ss"}


def test_ftp_user_then_close_is_not_reported(tcp_sink):
    proc, _ = tcp_sink
    with socket.create_connection(("127.0.0.1", 21), timeout=5) as s:
        assert recv_exact(s, 23) == b"220 FTP Server ready.\r\n"
        s.sendall(b"USER tw_ftp_closed\r\n")
        assert recv_exact(s, 33) == b"331 Password required for user.\r\n"
        s.shutdown(socket.SHUT_WR)
        assert recv_until_close(s) == b""
    proc.wait_log("Connection handling failed", protocol="ftp", e='InvalidProtocol("Connection closed")')
    assert not proc.find_logs("LURKMERE TRIGGERED", username='Some("tw_ftp_closed")')
