"""Real database clients against the running sink: what each client saw, and what reached ingest."""
import os
import socket
import subprocess
import threading

import pytest

from conftest import IngestReceiver, start_sink

PORTS = {"postgresql": 5432, "mysql": 3306, "redis": 6379, "memcached": 11211}


@pytest.fixture(scope="module")
def env():
    ingest = IngestReceiver()
    sink = start_sink(["tcp"], ingest=ingest)
    try:
        for port in PORTS.values():
            sink.wait_listening(port)
        yield sink, ingest
    finally:
        sink.stop()
        ingest.close()


def wait_event(ingest, username, timeout=10):
    return ingest.wait_matching(lambda e: e.get("username") == username, timeout=timeout)[0]


def run(cmd, timeout=30, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL, **kw)


def client_env(**extra):
    e = dict(os.environ)
    e.update(extra)
    return e


@pytest.mark.parametrize("sslmode", ["disable", "prefer"])
def test_psql_login_refused(env, sslmode):
    sink, ingest = env
    user = f"tw_pg_{sslmode}"
    r = run(["psql", f"host=127.0.0.1 port=5432 user={user} dbname=sales application_name=e2e_{sslmode} "
             f"sslmode={sslmode} connect_timeout=5", "-c", "select 1"],
            env=client_env(PGPASSWORD="hunter2", PGGSSENCMODE="disable"))
    assert r.returncode != 0
    assert "FATAL:  password authentication failed" in r.stderr, r.stderr
    ev = wait_event(ingest, user)
    assert ev["protocol"] == "postgresql"
    assert ev["detection_type"] == "LURKMERE_TRIGGERED"
    assert ev["evidence_depth"] == "attribution"
    assert ev["client_ip"] == "127.0.0.1"
    assert ev["database"] == "sales"
    assert ev["application"] == f"e2e_{sslmode}"
    assert ev["raw_params"]["user"] == user
    assert ev["raw_params"]["database"] == "sales"
    assert ev["raw_params"]["application_name"] == f"e2e_{sslmode}"
    assert "ssl_request" not in ev["raw_params"]
    if sslmode == "prefer":
        declined = sink.wait_log("SSL request received, declining")
        assert declined["target"] == "lurkmere_sink::tcp::plugins::postgres"
        assert declined["fields"]["peer_addr"].startswith("127.0.0.1:")


def test_mariadb_login_with_database(env):
    sink, ingest = env
    r = run(["mariadb", "--protocol=tcp", "-h", "127.0.0.1", "-P", "3306", "-u", "tw_my", "-psecret", "--connect-timeout=5",
             "shop", "-e", "select 1"])
    assert r.returncode != 0
    assert "ERROR 1045 (28000): Access denied for user 'tw_my'@'honeypot'" in r.stderr, r.stderr
    ev = wait_event(ingest, "tw_my")
    assert ev["protocol"] == "mysql"
    assert ev["evidence_depth"] == "interaction"
    # The client was asked for "shop": that, not its auth plugin's name, is the database.
    assert ev["database"] == "shop"
    assert ev["raw_params"]["database"] == "shop"
    assert ev["raw_params"]["user"] == "tw_my"
    caps = int(ev["raw_params"]["capabilities"], 16)
    assert caps & 0x8 and caps & 0x200
    assert "secret" not in str(ev)
    greeted = sink.wait_log("Sending MySQL greeting")
    assert greeted["target"] == "lurkmere_sink::tcp::plugins::mysql"
    assert greeted["fields"]["peer_addr"].startswith("127.0.0.1:")


def test_mariadb_login_without_database(env):
    _, ingest = env
    r = run(["mariadb", "--protocol=tcp", "-h", "127.0.0.1", "-P", "3306", "-u", "tw_my_nodb", "-psecret",
             "--connect-timeout=5", "-e", "select 1"])
    assert "ERROR 1045 (28000): Access denied for user 'tw_my_nodb'@'honeypot'" in r.stderr, r.stderr
    ev = wait_event(ingest, "tw_my_nodb")
    assert "database" not in ev
    assert "database" not in ev["raw_params"]


@pytest.mark.parametrize("args,user,password", [
    (["-a", "tw_only_pw"], "tw_only_pw", "tw_only_pw"),
    (["--user", "tw_ru", "--pass", "pw9"], "tw_ru", "pw9"),
])
def test_redis_cli_auth(env, args, user, password):
    _, ingest = env
    r = run(["redis-cli", "-h", "127.0.0.1", "-p", "6379", "--no-auth-warning", *args, "GET", "k"])
    out = r.stdout + r.stderr
    assert "invalid password" in out, out
    ev = wait_event(ingest, user)
    assert ev["protocol"] == "redis"
    assert ev["evidence_depth"] == "interaction"
    assert ev["raw_params"] == {"command": "AUTH", "user": user, "password": password}


def test_redis_cli_ping_gets_noauth(env):
    r = run(["redis-cli", "-h", "127.0.0.1", "-p", "6379", "PING"])
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "NOAUTH Authentication required.", r.stdout


@pytest.mark.parametrize("ping", [b"*1\r\n$4\r\nPING\r\n", b"PING\r\n"], ids=["resp", "inline"])
def test_redis_auth_after_ping_on_one_connection(env, ping):
    _, ingest = env
    user = "tw_after_ping_" + ("resp" if ping.startswith(b"*") else "inline")
    with socket.create_connection(("127.0.0.1", 6379), timeout=5) as s:
        s.sendall(ping)
        assert s.recv(100) == b"-NOAUTH Authentication required.\r\n"
        s.sendall(b"AUTH %s\r\n" % user.encode())
        got = b""
        while chunk := s.recv(100):
            got += chunk
    assert got == b"-ERR invalid password\r\n"
    ev = wait_event(ingest, user)
    assert ev["raw_params"] == {"command": "AUTH", "user": user, "password": user}


def write_passwords(tmp_path, tool, n):
    passwords = [f"tw_{tool}_redis_{i}" for i in range(n)]
    path = tmp_path / "passwords.txt"
    path.write_text("".join(p + "\n" for p in passwords))
    return passwords, str(path)


def test_hydra_redis_attempts_captured(env, tmp_path):
    _, ingest = env
    passwords, path = write_passwords(tmp_path, "hydra", 4)
    # Default task count: hydra starts one task per password here, one AUTH per connection.
    r = run(["hydra", "-P", path, "-s", "6379", "127.0.0.1", "redis"], timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "0 valid password found" in r.stdout, r.stdout
    assert "crashed" not in r.stdout + r.stderr, r.stdout + r.stderr
    for p in passwords:
        ev = wait_event(ingest, p)
        assert ev["raw_params"] == {"command": "AUTH", "user": p, "password": p}


def test_nmap_redis_brute_attempts_captured(env, tmp_path):
    _, ingest = env
    passwords, path = write_passwords(tmp_path, "nmap", 4)
    r = run(["nmap", "-Pn", "-n", "-p", "6379", "--script", "redis-brute", "--script-args", f"passdb={path}",
             "127.0.0.1"], timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "No valid accounts found" in r.stdout, r.stdout
    for p in passwords:
        wait_event(ingest, p)


@pytest.mark.parametrize("line,user,params", [
    (b"get tw_item42\r\n", "tw_item42",
     {"command": "GET", "key": "tw_item42", "user": "tw_item42", "full_args": "tw_item42"}),
    (b"set tw_k 0 0 5\r\nhello\r\n", "tw_k",
     {"command": "SET", "key": "tw_k", "user": "tw_k", "full_args": "tw_k 0 0 5"}),
])
def test_memcached_text_client(env, line, user, params):
    _, ingest = env
    with socket.create_connection(("127.0.0.1", 11211), timeout=5) as s:
        s.sendall(line)
        got = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    assert got == b"ERROR\r\n"
    ev = wait_event(ingest, user)
    assert ev["protocol"] == "memcached"
    assert ev["raw_params"] == params


def test_unprefixed_user_logged_and_counted_not_shipped(env):
    sink, ingest = env
    r = run(["psql", "host=127.0.0.1 port=5432 user=alice dbname=x sslmode=disable connect_timeout=5", "-c", "select 1"],
            env=client_env(PGGSSENCMODE="disable"))
    assert "password authentication failed" in r.stderr
    line = sink.wait_log("LURKMERE TRIGGERED", protocol="postgresql", username='Some("alice")')
    assert line is not None
    # A decoy login after it proves the shipper has moved past alice's detection.
    run(["redis-cli", "-h", "127.0.0.1", "-p", "6379", "--no-auth-warning", "-a", "tw_after_alice", "GET", "k"])
    wait_event(ingest, "tw_after_alice")
    assert not [e for e in ingest.events if e.get("username") == "alice"]


def hostile(port, payload, results, i):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            try:
                s.sendall(payload)
                while s.recv(65536):
                    pass
            except OSError:
                pass
        results[i] = True
    except OSError:
        results[i] = False


def test_oversized_streams_end_their_own_sessions(env):
    sink, ingest = env
    big = {
        3306: b"\xff\xff\xff\x01" + b"a" * 100_000,
        6379: b"*2\r\n$4\r\nAUTH\r\n$200000\r\n" + b"a" * 100_000,
        11211: b"g" * 100_000,
        5432: b"\x00\x01\x11\x70" + b"\x00\x03\x00\x00" + b"a" * 100_000,
    }
    results = [None] * (4 * len(big))
    threads = [threading.Thread(target=hostile, args=(port, payload, results, i))
               for i, (port, payload) in enumerate(list(big.items()) * 4)]
    for t in threads:
        t.start()
    # A login in the middle of the flood is still served.
    with socket.create_connection(("127.0.0.1", 11211), timeout=5) as s:
        s.sendall(b"get tw_during_flood\r\n")
        assert s.recv(100) == b"ERROR\r\n"
    for t in threads:
        t.join(10)
    assert all(results), results
    wait_event(ingest, "tw_during_flood")
    for proto in ("mysql", "redis", "memcached"):
        line = sink.wait_log("Connection handling failed", protocol=proto,
                             e='InvalidProtocol("Message exceeds the 65536-byte limit")')
        assert line is not None
    assert sink.wait_log("Connection handling failed", protocol="postgresql",
                         e='InvalidProtocol("Invalid message length")') is not None
