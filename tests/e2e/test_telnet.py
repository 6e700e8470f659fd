"""Scripted logins with option negotiation, hydra and medusa against the Telnet emulator."""
import socket

import pytest

from helpers import check_envelope, event_for, recv_exact, recv_until_close, run_tool, write_list


def test_telnet_scripted_login(tcp_sink):
    _, receiver = tcp_sink
    with socket.create_connection(("127.0.0.1", 23), timeout=5) as s:
        assert recv_exact(s, 29) == b"\r\nWelcome to server.\r\nlogin: "
        s.sendall(b"tw_telnet\r\n")
        assert recv_exact(s, 10) == b"Password: "
        s.sendall(b"p4ss word\r\n")
        assert recv_until_close(s) == b"\r\nLogin incorrect\r\n"
    ev = event_for(receiver, "tw_telnet", "telnet")
    check_envelope(ev, "telnet")
    assert ev["raw_params"] == {"user": "tw_telnet", "password": "p4ss word"}


def test_telnet_negotiation_is_refused_and_cr_nul_ends_lines(tcp_sink):
    _, receiver = tcp_sink
    with socket.create_connection(("127.0.0.1", 23), timeout=5) as s:
        assert recv_exact(s, 29) == b"\r\nWelcome to server.\r\nlogin: "
        # DO ECHO, WILL TERMINAL-TYPE, a terminal-type subnegotiation, then the name ended by CR NUL.
        s.sendall(b"\xff\xfd\x01\xff\xfb\x18\xff\xfa\x18\x00xterm\xff\xf0tw_telnet_iac\r\x00")
        assert recv_exact(s, 16) == b"\xff\xfc\x01\xff\xfe\x18Password: "  # WONT ECHO, DONT TERMINAL-TYPE
        # DO ECHO again gets no second refusal; DO SUPPRESS-GO-AHEAD does; a NOP inside the password.
        s.sendall(b"\xff\xfd\x01\xff\xfd\x03p4\xff\xf1ss\r\x00")
        assert recv_until_close(s) == b"\xff\xfc\x03\r\nLogin incorrect\r\n"
    ev = event_for(receiver, "tw_telnet_iac", "telnet")
    check_envelope(ev, "telnet")
    assert ev["raw_params"] == {"user": "tw_telnet_iac", "password": "p4ss"}


TELNET_TOOLS = {
    "hydra": lambda users, passwords: ["hydra", "-I", "-t", "2", "-w", "10", "-L", users, "-P", passwords,
                                       "telnet://127.0.0.1"],
    "medusa": lambda users, passwords: ["medusa", "-h", "127.0.0.1", "-U", users, "-P", passwords, "-M", "telnet",
                                        "-t", "2"],
}


@pytest.mark.parametrize("tool", sorted(TELNET_TOOLS))
def test_telnet_brute_force_tools_have_every_attempt_captured(tcp_sink, tool, tmp_path):
    _, receiver = tcp_sink
    users = ["tw_%s_tn1" % tool, "tw_%s_tn2" % tool]
    passwords = ["Winter2024!", "pa ss"]
    out = run_tool(TELNET_TOOLS[tool](write_list(tmp_path / "users", users), write_list(tmp_path / "pw", passwords)),
                   tmp_path)
    assert "0 valid password" in out if tool == "hydra" else "ACCOUNT FOUND" not in out, out
    for user in users:
        got = receiver.wait_matching(lambda e, u=user: e.get("protocol") == "telnet" and e.get("username") == u,
                                     n=len(passwords))
        assert sorted(e["raw_params"]["password"] for e in got) == sorted(passwords), got


def test_telnet_close_after_the_name_is_reported(tcp_sink):
    _, receiver = tcp_sink
    with socket.create_connection(("127.0.0.1", 23), timeout=5) as s:
        assert recv_exact(s, 29) == b"\r\nWelcome to server.\r\nlogin: "
        s.sendall(b"tw_telnet_gone\r\n")
        assert recv_exact(s, 10) == b"Password: "
    ev = event_for(receiver, "tw_telnet_gone", "telnet")
    check_envelope(ev, "telnet")
    assert ev["raw_params"] == {"user": "tw_telnet_gone"}
