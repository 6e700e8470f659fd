"""xfreerdp and a raw X.224 connection request against the RDP emulator."""
import shutil
import socket
import subprocess

import pytest

from helpers import check_envelope, event_for, recv_until_close


# The fixed answers, field by field.
RDP_CONFIRM = bytes.fromhex("0300 0013 0e d0 0000 0000 00 02 00 0800 00000000")


@pytest.mark.skipif(not (shutil.which("xfreerdp") and shutil.which("xvfb-run")), reason="needs freerdp2-x11 and xvfb")
def test_rdp_xfreerdp_cookie_and_negotiation(tcp_sink):
    _, receiver = tcp_sink
    r = subprocess.run(["xvfb-run", "-a", "xfreerdp", "/v:127.0.0.1", "/u:tw_xfreerdp", "/p:pw", "/cert:ignore",
                        "+auth-only"], capture_output=True, timeout=60)
    out = (r.stdout + r.stderr).decode(errors="replace")
    # It asked for TLS or CredSSP, was offered standard RDP security, and the server hung up.
    assert r.returncode != 0, out
    assert "Authentication only, exit status 1" in out
    ev = event_for(receiver, "tw_xfreerdp", "rdp", timeout=20)
    check_envelope(ev, "rdp")
    assert ev["raw_params"] == {"x224_type": "connection_request", "username": "tw_xfreerdp",
                                "requested_protocols": "TLS,CredSSP"}


def test_rdp_connection_confirm_bytes(tcp_sink):
    _, receiver = tcp_sink
    cookie = b"Cookie: mstshash=tw_rdp_raw\r\n"
    x224 = b"\xe0\x00\x00\x00\x00\x00" + cookie + bytes.fromhex("01000800 0b000000")
    pdu = bytes([len(x224)]) + x224
    request = b"\x03\x00" + (len(pdu) + 4).to_bytes(2, "big") + pdu
    with socket.create_connection(("127.0.0.1", 3389), timeout=5) as s:
        s.sendall(request)
        assert recv_until_close(s) == RDP_CONFIRM
    ev = event_for(receiver, "tw_rdp_raw", "rdp")
    assert ev["raw_params"] == {"x224_type": "connection_request", "username": "tw_rdp_raw",
                                "requested_protocols": "TLS,CredSSP"}
