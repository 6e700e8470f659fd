"""smbclient, impacket (its standard login and an unprompted AUTHENTICATE), hydra and medusa
against the SMB emulator."""
import json
import os
import re
import subprocess
import time

import pytest

from helpers import DEBIAN_PYTHON, check_envelope, event_for, run_tool, write_list

HERE = os.path.dirname(os.path.abspath(__file__))

# The fixed answers, field by field.
SMB_NEGOTIATE = bytes.fromhex(
    "00000080"
    "fe534d42 4000 0000 00000000 0000 0100 01000000 00000000"
    "0000000000000000 00000000 00000000 0000000000000000 00000000000000000000000000000000"
    "4100 0100 1103 0000 0102030405060708090a0b0c0d0e0f10"
    "2f000000 00001000 00001000 00001000 0000000000000000 0000000000000000 8000 0000 00000000"
)


def smb_setup(message_id):
    """The logon failure answering the SESSION_SETUP with this MessageId."""
    return bytes.fromhex(
        "00000048"
        "fe534d42 4000 0000 6d0000c0 0100 0100 01000000 00000000"
        + message_id.to_bytes(8, "little").hex() +
        "00000000 00000000 0000000000000000 00000000000000000000000000000000"
        "0900 0000 4800 0000"
    )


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


def test_smb_smbclient_negotiates_and_is_counted(tcp_sink):
    proc, _ = tcp_sink
    before = len(triggered(proc, "smb"))
    r = subprocess.run(["smbclient", "-L", "//127.0.0.1", "-U", "tw_smbclient%pw", "-t", "10"],
                       capture_output=True, timeout=30)
    out = (r.stdout + r.stderr).decode(errors="replace")
    assert r.returncode != 0
    # A 3.1.1 answer without negotiate contexts is one smbclient will not go on with.
    assert "NT_STATUS_INVALID_NETWORK_RESPONSE" in out, out
    new = wait_more_triggered(proc, "smb", before)
    assert new[0]["fields"]["username"] == "None"  # no user name before an AUTHENTICATE: not shipped


def test_smb_impacket_unprompted_authenticate(tcp_sink):
    _, receiver = tcp_sink
    r = subprocess.run([DEBIAN_PYTHON, os.path.join(HERE, "clients", "smb_client.py"), "445", "tw_impacket",
                        "Passw0rd", "CORP"], capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr.decode()
    seen = json.loads(r.stdout)
    assert bytes.fromhex(seen["negotiate"]) == SMB_NEGOTIATE
    assert seen["negotiate_status"] == 0 and seen["dialect"] == 0x0311
    assert bytes.fromhex(seen["setup"]) == smb_setup(1)
    assert seen["setup_status"] == 0xC000006D  # STATUS_LOGON_FAILURE, as impacket reads it
    assert bytes.fromhex(seen["again"]) == smb_setup(2)  # the retry is refused alike, with its own MessageId
    assert seen["closed_after"]
    ev = event_for(receiver, "tw_impacket", "smb")
    check_envelope(ev, "smb")
    assert ev["raw_params"] == {"smb_version": "2", "command": "session_setup", "ntlmssp_type": "auth",
                                "domain": "CORP", "username": "tw_impacket"}


def test_smb_impacket_connection_stops_at_logon_failure(tcp_sink):
    proc, _ = tcp_sink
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


def test_smb_impacket_logins_are_refused_at_once(tcp_sink):
    """impacket matches a reply to its request by MessageId: each refusal must answer its own
    login, or the client waits out its 10-second time-out for one that never comes."""
    script = (
        "import json, time\n"
        "from impacket.smbconnection import SMBConnection, SessionError\n"
        "c = SMBConnection('127.0.0.1', '127.0.0.1', sess_port=445, timeout=10)\n"
        "out = []\n"
        "for pw in ('Summer2025', 'hunter2', 'Winter2024'):\n"
        "    start = time.monotonic()\n"
        "    try:\n"
        "        c.login('tw_imp_fast', pw, 'CORP')\n"
        "        out.append(['logged in', time.monotonic() - start])\n"
        "    except SessionError as e:\n"
        "        out.append([e.getErrorCode(), time.monotonic() - start])\n"
        "print(json.dumps(out))\n"
    )
    r = subprocess.run([DEBIAN_PYTHON, "-c", script], capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr.decode()
    attempts = json.loads(r.stdout)
    assert [code for code, _ in attempts] == [0xC000006D] * 3, attempts  # STATUS_LOGON_FAILURE, on one connection
    # Answered, not timed out: the wait that went unanswered lasted the client's 10 s.
    assert all(seconds < 5 for _, seconds in attempts), attempts


def test_smb_medusa_long_password_lists_find_nothing(tcp_sink, tmp_path):
    """medusa tries every password of a user on one connection; a connection closed under it
    reads as an account found, so every attempt, however many, must be refused."""
    proc, _ = tcp_sink
    users = ["tw_medlong_%d" % i for i in range(3)]
    passwords = ["tw_medpw_%d" % i for i in range(40)]
    before = len(triggered(proc, "smb"))
    r = subprocess.run(["medusa", "-h", "127.0.0.1", "-U", write_list(tmp_path / "users", users),
                        "-P", write_list(tmp_path / "pw", passwords), "-M", "smbnt", "-t", "1"],
                       cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    # Read apart: medusa's stderr lines land inside its buffered stdout lines when both share a pipe.
    out, err = r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
    assert "ACCOUNT FOUND" not in out + err, out + err
    checks = re.findall(r"ACCOUNT CHECK: \[smbnt\] .* User: (\S+) .* Password: (\S+) ", out)
    assert sorted(checks) == sorted((u, p) for u in users for p in passwords), out
    # One connection per user, each logged once.
    assert len(wait_triggered_count(proc, "smb", before, len(users))) == len(users)


SMB_TOOLS = {
    # hydra's smb module speaks SMB1 and opens a connection per attempt; it takes a success for the
    # status it reads at SMB1 offsets.
    "hydra": (lambda users, passwords: ["hydra", "-I", "-t", "1", "-w", "10", "-L", users, "-P", passwords,
                                        "smb://127.0.0.1"], "1 of 1 target completed, 0 valid password found"),
    # medusa tries all of a user's passwords on one connection: each try after the first needs the
    # refusal repeated, or medusa reads the closed connection as an account found.
    "medusa": (lambda users, passwords: ["medusa", "-h", "127.0.0.1", "-U", users, "-P", passwords, "-M", "smbnt",
                                         "-t", "1"], "ACCOUNT CHECK: [smbnt]"),
}
# Events (one per connection) of a run with 2 users and 3 passwords: hydra opens one per attempt
# and one before them, medusa one per user.
SMB_TOOL_EVENTS = {"hydra": 7, "medusa": 2}


@pytest.mark.parametrize("tool", sorted(SMB_TOOLS))
def test_smb_brute_force_tools_report_no_valid_credential(tcp_sink, tool, tmp_path):
    proc, receiver = tcp_sink
    users = ["tw_%s_smb1" % tool, "tw_%s_smb2" % tool]
    passwords = ["Summer2025", "hunter2", "Winter2024"]
    before = len(triggered(proc, "smb"))
    command, expected = SMB_TOOLS[tool]
    out = run_tool(command(write_list(tmp_path / "users", users), write_list(tmp_path / "pw", passwords)), tmp_path)
    assert expected in out, out
    for claim in ("ACCOUNT FOUND", "[SUCCESS", "login: tw_"):  # medusa's and hydra's ways of reporting a hit
        assert claim not in out, out
    assert not re.search(r"\b[1-9][0-9]* valid passwords? found", out), out
    if tool == "medusa":  # every password of every user was tried and refused
        checks = re.findall(r"ACCOUNT CHECK: \[smbnt\] .* User: (\S+) .* Password: (\S+) ", out)
        assert sorted(checks) == sorted((u, p) for u in users for p in passwords), out
    events = SMB_TOOL_EVENTS[tool]
    wait_triggered_count(proc, "smb", before, events)
    time.sleep(0.5)  # room for an event too many
    logs = triggered(proc, "smb")[before:]
    assert len(logs) == events, (out, logs)
    assert len({log["fields"]["client"] for log in logs}) == events
    # SMB1 SESSION_SETUP_ANDX carries its account name outside NTLMSSP, where the emulator does not
    # look: the events have no user name, so none is shipped.
    assert {log["fields"]["username"] for log in logs} == {"None"}
    assert not [e for e in receiver.events if e and e.get("username") in users]
