"""The MariaDB client against the MySQL emulator, with and without a database."""
from helpers import event_for, run


def test_mariadb_login_with_database(tcp_sink):
    sink, ingest = tcp_sink
    r = run(["mariadb", "--protocol=tcp", "-h", "127.0.0.1", "-P", "3306", "-u", "tw_my", "-psecret", "--connect-timeout=5",
             "shop", "-e", "select 1"], text=True)
    assert r.returncode != 0
    assert "ERROR 1045 (28000): Access denied for user 'tw_my'@'honeypot'" in r.stderr, r.stderr
    ev = event_for(ingest, "tw_my")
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


def test_mariadb_login_without_database(tcp_sink):
    _, ingest = tcp_sink
    r = run(["mariadb", "--protocol=tcp", "-h", "127.0.0.1", "-P", "3306", "-u", "tw_my_nodb", "-psecret",
             "--connect-timeout=5", "-e", "select 1"], text=True)
    assert "ERROR 1045 (28000): Access denied for user 'tw_my_nodb'@'honeypot'" in r.stderr, r.stderr
    ev = event_for(ingest, "tw_my_nodb")
    assert "database" not in ev
    assert "database" not in ev["raw_params"]
