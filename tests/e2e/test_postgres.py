"""psql against the PostgreSQL emulator: the refused login, the SSL request it declines, and a
login without a decoy name that is logged but never shipped."""
import os

import pytest

from helpers import event_for, run


def client_env(**extra):
    e = dict(os.environ)
    e.update(extra)
    return e


@pytest.mark.parametrize("sslmode", ["disable", "prefer"])
def test_psql_login_refused(tcp_sink, sslmode):
    sink, ingest = tcp_sink
    user = f"tw_pg_{sslmode}"
    r = run(["psql", f"host=127.0.0.1 port=5432 user={user} dbname=sales application_name=e2e_{sslmode} "
             f"sslmode={sslmode} connect_timeout=5", "-c", "select 1"],
            env=client_env(PGPASSWORD="hunter2", PGGSSENCMODE="disable"), text=True)
    assert r.returncode != 0
    assert "FATAL:  password authentication failed" in r.stderr, r.stderr
    ev = event_for(ingest, user)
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


def test_unprefixed_user_logged_and_counted_not_shipped(tcp_sink):
    sink, ingest = tcp_sink
    r = run(["psql", "host=127.0.0.1 port=5432 user=alice dbname=x sslmode=disable connect_timeout=5", "-c", "select 1"],
            env=client_env(PGGSSENCMODE="disable"), text=True)
    assert "password authentication failed" in r.stderr
    line = sink.wait_log("LURKMERE TRIGGERED", protocol="postgresql", username='Some("alice")')
    assert line is not None
    # A decoy login after it proves the shipper has moved past alice's detection.
    run(["redis-cli", "-h", "127.0.0.1", "-p", "6379", "--no-auth-warning", "-a", "tw_after_alice", "GET", "k"],
        text=True)
    event_for(ingest, "tw_after_alice")
    assert not [e for e in ingest.events if e.get("username") == "alice"]
