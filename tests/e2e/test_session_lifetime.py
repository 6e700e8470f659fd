"""A client that keeps a session alive with a command well inside each read time-out is still ended
by the session's two-minute lifetime, and what it gave before is reported. This is the one test
that meets the real bound; the unit tests cover every service in fake time."""
import socket
import time

from helpers import check_envelope, event_for

LIFETIME_S = 120
GAP_S = 20  # well inside FTP's 30 s read time-out


def test_ftp_noop_inside_each_time_out_ends_at_the_lifetime_and_reports_the_user(sink, ingest):
    proc = sink(["tcp"], ingest=ingest)
    proc.wait_listening(21)
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", 21), timeout=GAP_S + 10) as s:
        f = s.makefile("rb")
        assert f.readline() == b"220 FTP Server ready.\r\n"
        s.sendall(b"USER tw_lifetime\r\n")
        assert f.readline().startswith(b"331 ")
        answered = 0
        # Bounded: without the lifetime this would run for twice the bound and then fail.
        for _ in range(2 * LIFETIME_S // GAP_S):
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
            raise AssertionError("the session outlived twice its lifetime")
    took = time.monotonic() - start
    # Every command inside the lifetime was answered: the bound did not cut the dialogue short.
    assert answered >= LIFETIME_S // GAP_S - 1, (answered, took)
    ev = event_for(ingest, "tw_lifetime", "ftp")
    check_envelope(ev, "ftp")
    assert ev["raw_params"] == {"user": "tw_lifetime"}
    proc.wait_log("LURKMERE TRIGGERED", protocol="ftp", username='Some("tw_lifetime")')
