"""tsql, impacket, nmap's ms-sql-brute and pymssql against the SQL Server (TDS) emulator."""
import subprocess

import pymssql
import pytest

from helpers import DEBIAN_PYTHON, check_envelope, event_for


def test_tsql_login(tcp_sink):
    proc, receiver = tcp_sink
    run = subprocess.run(
        ["tsql", "-H", "127.0.0.1", "-p", "1433", "-U", "tw_tsql", "-P", "pw"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30,
    )
    out = run.stdout + run.stderr
    assert run.returncode != 0
    assert "Msg 18456" in out
    assert "Login failed for user." in out

    ev = event_for(receiver, "tw_tsql", "mssql")
    check_envelope(ev, "mssql", absent=("application",))
    assert "database" not in ev
    assert ev["raw_params"] == {"tds_packet_type": "0x10", "username": "tw_tsql", "app_name": "TSQL"}


IMPACKET_LOGIN = """
import sys
from impacket import tds
ms = tds.MSSQL("127.0.0.1", 1433)
ms.connect()
print("accepted" if ms.login(None, sys.argv[1], sys.argv[2]) else "refused")
for error in ms.replies.get(tds.TDS_ERROR_TOKEN, []):
    print(error["Number"], error["MsgText"].decode("utf-16le"))
"""


def test_impacket_tds_login(tcp_sink):
    # impacket checks the PRELOGIN answer's option table before it sends LOGIN7 (patator and
    # mssqlclient log in through it too).
    proc, receiver = tcp_sink
    run = subprocess.run([DEBIAN_PYTHON, "-c", IMPACKET_LOGIN, "tw_impacket_tds", "Pw1"],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["refused", "18456 Login failed for user."], run.stdout
    ev = event_for(receiver, "tw_impacket_tds", "mssql")
    check_envelope(ev, "mssql", absent=("application",))
    assert ev["raw_params"]["tds_packet_type"] == "0x10"
    assert ev["raw_params"]["username"] == "tw_impacket_tds"


def test_nmap_ms_sql_brute(tcp_sink, tmp_path):
    # The host-rule form: Debian's nmap 7.93 fails in the script's port rule whatever the server.
    proc, receiver = tcp_sink
    users, passwords = ["tw_nmap_sql1", "tw_nmap_sql2"], ["pwA", "pwB"]
    (tmp_path / "users").write_text("\n".join(users) + "\n")
    (tmp_path / "passwords").write_text("\n".join(passwords) + "\n")
    run = subprocess.run(
        ["nmap", "-Pn", "-n", "-sn", "--script", "ms-sql-brute", "--script-args",
         "mssql.instance-port=1433,userdb=%s,passdb=%s" % (tmp_path / "users", tmp_path / "passwords"),
         "127.0.0.1"],
        capture_output=True, text=True, timeout=60,
    )
    assert run.returncode == 0, run.stderr
    assert "Valid credentials" not in run.stdout and "ERROR" not in run.stdout, run.stdout
    for user in users:
        # Each password of the list, and nmap's own guesses besides.
        got = receiver.wait_matching(lambda e, u=user: e.get("protocol") == "mssql" and e.get("username") == u,
                                     n=len(passwords))
        assert all(e["raw_params"]["app_name"] == "Nmap NSE" for e in got)


def test_pymssql_login(tcp_sink):
    proc, receiver = tcp_sink
    with pytest.raises(pymssql.OperationalError) as failure:
        pymssql.connect(server="127.0.0.1", port=1433, user="tw_pymssql", password="pw",
                        database="payroll", appname="lurk_e2e", login_timeout=10)
    code, message = failure.value.args[0]
    assert code == 18456
    assert b"Login failed for user." in message

    ev = event_for(receiver, "tw_pymssql", "mssql")
    check_envelope(ev, "mssql", absent=("application",))
    # The database requested in LOGIN7 is not read; the application name stays in raw_params.
    assert "database" not in ev
    assert ev["raw_params"] == {"tds_packet_type": "0x10", "username": "tw_pymssql", "app_name": "lurk_e2e"}
