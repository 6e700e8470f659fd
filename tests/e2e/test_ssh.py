"""The SSH emulator against real clients: OpenSSH (password through sshpass, and a key), paramiko
for "none", keyboard-interactive and a forged signature, and hostile or aborted connections."""
import os
import socket
import struct
import subprocess
import threading
import time

import pytest

from helpers import run_paramiko, ship_sentinel

PORT = 22
SSH_OPTS = [
    "-o", "StrictHostKeyChecking=no",
    "-o", "UserKnownHostsFile=/dev/null",
    "-o", "GlobalKnownHostsFile=/dev/null",
    "-o", "ConnectTimeout=10",
    "-F", "/dev/null",
    "-p", str(PORT),
]


def wait_event(receiver, username, timeout=10):
    return receiver.wait_matching(lambda e: e.get("protocol") == "ssh" and e.get("username") == username,
                                  timeout=timeout)


def events_for(receiver, username):
    return [e for e in list(receiver.events) if e and e.get("username") == username]


def assert_event(event, username, params):
    assert event["protocol"] == "ssh"
    assert event["detection_type"] == "LURKMERE_TRIGGERED"
    assert event["evidence_depth"] == "attribution"
    assert event["transport"] == "tcp"
    assert event["client_ip"] == "127.0.0.1"
    assert isinstance(event["client_port"], int) and event["client_port"] > 0
    assert event["username"] == username
    assert "database" not in event and "application" not in event
    assert event["raw_params"] == params


def test_openssh_password_through_sshpass(tcp_sink):
    proc, receiver = tcp_sink
    r = subprocess.run(
        ["sshpass", "-p", "Hunter2!", "ssh", *SSH_OPTS, "-o", "PreferredAuthentications=password",
         "-o", "NumberOfPasswordPrompts=1", "tw_alice@127.0.0.1", "true"],
        capture_output=True, timeout=30,
    )
    assert r.returncode != 0
    assert b"Permission denied" in r.stderr.strip().splitlines()[-1], r.stderr
    (event,) = wait_event(receiver, "tw_alice")
    assert_event(event, "tw_alice", {"username": "tw_alice", "password": "Hunter2!", "auth_method": "password"})
    proc.wait_log("LURKMERE TRIGGERED", protocol="ssh", username='Some("tw_alice")', database="None",
                  client="127.0.0.1:%d" % event["client_port"])
    proc.wait_log("SSH session completed", peer="127.0.0.1:%d" % event["client_port"])


def test_openssh_key_is_signed_then_refused(tcp_sink, tmp_path):
    proc, receiver = tcp_sink
    key = tmp_path / "id_ed25519"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)], check=True)
    r = subprocess.run(
        ["ssh", *SSH_OPTS, "-i", str(key), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
         "-o", "PreferredAuthentications=publickey", "-v", "tw_deploy@127.0.0.1", "true"],
        capture_output=True, timeout=30,
    )
    assert r.returncode == 255
    err = r.stderr.decode()
    # The offer was accepted for signing before the signed request was refused.
    assert "Server accepts key" in err, err
    assert err.strip().splitlines()[-1].endswith("Permission denied (publickey,password).")
    (event,) = wait_event(receiver, "tw_deploy")
    assert_event(event, "tw_deploy", {"username": "tw_deploy", "auth_method": "publickey"})


def test_paramiko_none_then_password(tcp_sink):
    proc, receiver = tcp_sink
    seen = run_paramiko("none_then_password")
    assert seen["none"] == {"outcome": "refused", "allowed": ["publickey", "password"]}
    assert seen["password"]["outcome"] == "refused"
    # The capture ended the session and with it the connection: nothing more was answered.
    assert seen["again"]["outcome"] == "error", seen["again"]
    assert seen["active_after"] is False
    events = wait_event(receiver, "tw_bob")
    ship_sentinel(receiver)
    assert len(events_for(receiver, "tw_bob")) == 1
    assert_event(events[0], "tw_bob", {"username": "tw_bob", "password": "Winter2024!", "auth_method": "password"})
    proc.wait_log("SSH auth_none - advertising password/publickey methods", user="tw_bob")


def test_paramiko_keyboard_interactive_without_prompts(tcp_sink):
    proc, receiver = tcp_sink
    seen = run_paramiko("keyboard_interactive")
    assert seen["kbdint"]["outcome"] == "refused"
    assert seen["prompts"] == []
    (event,) = wait_event(receiver, "tw_carol")
    assert_event(event, "tw_carol", {"username": "tw_carol", "auth_method": "keyboard-interactive"})


def test_forged_signature_is_not_a_credential(tcp_sink):
    proc, receiver = tcp_sink
    seen = run_paramiko("bad_signature_then_password")
    # Not accepted (libssh leaves it unanswered, so the client gives up on it), and not reported:
    # the session still waits and takes the password that follows.
    assert seen["publickey"]["outcome"] == "refused"
    assert seen["password"]["outcome"] == "refused"
    events = wait_event(receiver, "tw_eve")
    ship_sentinel(receiver)
    assert len(events_for(receiver, "tw_eve")) == 1
    assert_event(events[0], "tw_eve", {"username": "tw_eve", "password": "after-bad-signature",
                                       "auth_method": "password"})


def test_empty_user_name_is_logged_and_counted_but_not_shipped(tcp_sink):
    proc, receiver = tcp_sink
    seen = run_paramiko("empty_user")
    assert seen["password"]["outcome"] == "refused"
    proc.wait_log("LURKMERE TRIGGERED", protocol="ssh", username='Some("")')
    assert events_for(receiver, "") == []


def test_each_connection_has_its_own_ed25519_host_key(tcp_sink):
    first = run_paramiko("host_key")
    second = run_paramiko("host_key")
    assert first["type"] == second["type"] == "ssh-ed25519"
    assert first["key"] != second["key"]
    assert first["version"].startswith("SSH-2.0-")


@pytest.mark.parametrize(
    "name,payload,handshake_error",
    [
        ("close before the identification line", b"", True),
        ("close during key exchange", b"SSH-2.0-probe\r\n", False),
        ("another protocol", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", True),
        ("absurd packet length", b"SSH-2.0-probe\r\n\xff\xff\xff\xf0" + b"\0" * 12, False),
    ],
)
def test_aborted_sessions_end_at_once(tcp_sink, name, payload, handshake_error):
    proc, _ = tcp_sink
    s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
    peer = "127.0.0.1:%d" % s.getsockname()[1]
    s.recv(64)  # the server's identification line
    start = time.monotonic()
    if payload:
        s.sendall(payload)
    s.close()
    entry = proc.wait_log("Connection handling failed", timeout=10, peer_addr=peer, protocol="ssh")
    assert entry["fields"]["e"] == 'InvalidProtocol("No SSH auth received")'
    assert time.monotonic() - start < 10, "ended by the 30-second wait instead of the session's end"
    warned = proc.find_logs("SSH handshake error", peer=peer)
    assert len(warned) == (1 if handshake_error else 0), warned


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def abort_one(kind):
    s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
    try:
        if kind == 0:
            pass  # close at once
        elif kind == 1:
            s.sendall(b"SSH-2.0-probe\r\n")
        elif kind == 2:
            s.sendall(b"SSH-2.0-probe\r\n" + os.urandom(600))
        else:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # reset
            s.sendall(b"SSH-2.0-pro")
    except OSError:
        pass
    s.close()


def test_ten_thousand_aborted_handshakes_leak_no_descriptor(tcp_sink):
    proc, receiver = tcp_sink
    pid = proc.proc.pid
    time.sleep(1)
    before = fd_count(pid)
    total, workers = 10000, 8
    deadline = time.monotonic() + 180
    done = [0] * workers

    def worker(i):
        for n in range(i, total, workers):
            if time.monotonic() > deadline:
                return
            abort_one(n % 4)
            done[i] += 1

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sum(done) == total, "load loop ran out of time after %d connections" % sum(done)
    settle = time.monotonic() + 20
    after = fd_count(pid)
    while after > before and time.monotonic() < settle:
        time.sleep(0.2)
        after = fd_count(pid)
    assert after <= before, "descriptors before %d, after %d" % (before, after)
    # Nothing else was disturbed: a real login is still captured.
    r = subprocess.run(
        ["sshpass", "-p", "still-here", "ssh", *SSH_OPTS, "-o", "PreferredAuthentications=password",
         "-o", "NumberOfPasswordPrompts=1", "tw_after@127.0.0.1", "true"],
        capture_output=True, timeout=30,
    )
    assert b"Permission denied" in r.stderr
    wait_event(receiver, "tw_after")
