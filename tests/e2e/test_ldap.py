"""ldapwhoami, ldapsearch and a raw bind against the LDAP emulator."""
import pytest

from conftest import tcp_exchange
from helpers import check_envelope, event_for, run


@pytest.mark.parametrize("tool", ["ldapwhoami", "ldapsearch"])
def test_ldap_simple_bind_is_refused_and_reported(tcp_sink, tool):
    proc, receiver = tcp_sink
    dn = "tw_%s_admin" % tool
    cmd = [tool, "-x", "-H", "ldap://127.0.0.1:389", "-D", dn, "-w", "Pa55 w0rd"]
    if tool == "ldapsearch":
        cmd += ["-b", "dc=corp,dc=example", "(objectClass=*)"]
    r = run(cmd)
    assert r.returncode == 49, (r.stdout, r.stderr)  # invalidCredentials
    assert b"Invalid credentials (49)" in r.stderr
    event = event_for(receiver, dn, "ldap")
    check_envelope(event, "ldap")
    assert event["raw_params"] == {
        "message_id": "1",
        "operation": "bind",
        "ldap_version": "3",
        "username": dn,
        "password": "Pa55 w0rd",
    }


def test_ldap_dn_without_prefix_is_logged_only(tcp_sink):
    proc, receiver = tcp_sink
    r = run(["ldapwhoami", "-x", "-H", "ldap://127.0.0.1", "-D", "cn=admin,dc=corp", "-w", "x"])
    assert r.returncode == 49
    proc.wait_log("LURKMERE TRIGGERED", protocol="ldap", username='Some("cn=admin,dc=corp")')


def test_ldap_reply_bytes(tcp_sink):
    got = tcp_exchange(389, bytes.fromhex("300c020101600702010304008000"))
    assert got == bytes.fromhex("300c02010161070a01310400 0400".replace(" ", ""))
