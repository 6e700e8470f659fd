"""redis-cli, raw RESP and inline commands, hydra and nmap's redis-brute against the Redis emulator."""
import socket

import pytest

from helpers import event_for, run


@pytest.mark.parametrize("args,user,password", [
    (["-a", "tw_only_pw"], "tw_only_pw", "tw_only_pw"),
    (["--user", "tw_ru", "--pass", "pw9"], "tw_ru", "pw9"),
])
def test_redis_cli_auth(tcp_sink, args, user, password):
    _, ingest = tcp_sink
    r = run(["redis-cli", "-h", "127.0.0.1", "-p", "6379", "--no-auth-warning", *args, "GET", "k"], text=True)
    out = r.stdout + r.stderr
    assert "invalid password" in out, out
    ev = event_for(ingest, user)
    assert ev["protocol"] == "redis"
    assert ev["evidence_depth"] == "interaction"
    assert ev["raw_params"] == {"command": "AUTH", "user": user, "password": password}


def test_redis_cli_ping_gets_noauth(tcp_sink):
    r = run(["redis-cli", "-h", "127.0.0.1", "-p", "6379", "PING"], text=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "NOAUTH Authentication required.", r.stdout


@pytest.mark.parametrize("ping", [b"*1\r\n$4\r\nPING\r\n", b"PING\r\n"], ids=["resp", "inline"])
def test_redis_auth_after_ping_on_one_connection(tcp_sink, ping):
    _, ingest = tcp_sink
    user = "tw_after_ping_" + ("resp" if ping.startswith(b"*") else "inline")
    with socket.create_connection(("127.0.0.1", 6379), timeout=5) as s:
        s.sendall(ping)
        assert s.recv(100) == b"-NOAUTH Authentication required.\r\n"
        s.sendall(b"AUTH %s\r\n" % user.encode())
        got = b""
        while chunk := s.recv(100):
            got += chunk
    assert got == b"-ERR invalid password\r\n"
    ev = event_for(ingest, user)
    assert ev["raw_params"] == {"command": "AUTH", "user": user, "password": user}


def write_passwords(tmp_path, tool, n):
    passwords = [f"tw_{tool}_redis_{i}" for i in range(n)]
    path = tmp_path / "passwords.txt"
    path.write_text("".join(p + "\n" for p in passwords))
    return passwords, str(path)


def test_hydra_redis_attempts_captured(tcp_sink, tmp_path):
    _, ingest = tcp_sink
    passwords, path = write_passwords(tmp_path, "hydra", 4)
    # Default task count: hydra starts one task per password here, one AUTH per connection.
    r = run(["hydra", "-P", path, "-s", "6379", "127.0.0.1", "redis"], timeout=60, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "0 valid password found" in r.stdout, r.stdout
    assert "crashed" not in r.stdout + r.stderr, r.stdout + r.stderr
    for p in passwords:
        ev = event_for(ingest, p)
        assert ev["raw_params"] == {"command": "AUTH", "user": p, "password": p}


def test_nmap_redis_brute_attempts_captured(tcp_sink, tmp_path):
    _, ingest = tcp_sink
    passwords, path = write_passwords(tmp_path, "nmap", 4)
    r = run(["nmap", "-Pn", "-n", "-p", "6379", "--script", "redis-brute", "--script-args", f"passdb={path}",
             "127.0.0.1"], timeout=120, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "No valid accounts found" in r.stdout, r.stdout
    for p in passwords:
        event_for(ingest, p)
