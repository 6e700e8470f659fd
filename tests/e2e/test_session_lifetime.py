"""A client that keeps a session alive with a command just inside each read time-out is still ended
by the session's lifetime, and what it gave before is reported. The lifetime is shortened to a few
seconds here (by a variable the server reads for tests only): meeting the real two minutes would
make this one test longer than the rest of the suite."""
import socket
import time

from helpers import check_envelope, event_for

LIFETIME_S = 3
GAP_S = 1  # far inside FTP's 30 s read time-out


def test_ftp_noop_every_second_ends_at_the_lifetime_and_reports_the_user(sink, ingest):
    proc = sink(["tcp"], ingest=ingest, env={"LURKMERE_TEST_SESSION_LIFETIME_MS": str(LIFETIME_S * 1000)})
    proc.wait_listening(21)
    with socket.create_connection(("127.0.0.1", 21), timeout=10) as s:
        f = s.makefile("rb")
        assert f.readline() == b"220 FTP Server ready.\r\n"
        s.sendall(b"USER tw_lifetime\r\n")
        assert f.readline().startswith(b"331 ")
        answered = 0
        # Without the lifetime this would go on for as long as the loop runs.
        for _ in range(10 * LIFETIME_S // GAP_S):
            time.sleep(GAP_S)
            try:
                s.sendall(b"NOOP\r\n")
                line = f.readline()
            except (ConnectionResetError, BrokenPipeError):
                line = b""
            if not line:
                break
            answered += 1
        else:
            raise AssertionError("the session outlived ten lifetimes")
    # Commands well inside the lifetime were answered: the bound did not cut the dialogue short.
    assert answered >= 1
    ev = event_for(ingest, "tw_lifetime", "ftp")
    check_envelope(ev, "ftp")
    assert ev["raw_params"] == {"user": "tw_lifetime"}
    proc.wait_log("LURKMERE TRIGGERED", protocol="ftp", username='Some("tw_lifetime")')
