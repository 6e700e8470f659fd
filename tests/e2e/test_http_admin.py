"""curl with Basic credentials against the admin-panel emulator."""
import pytest

from helpers import ADMIN_REPLY, check_envelope, event_for, run, ship_sentinel


@pytest.mark.parametrize(
    "user,password",
    [("tw_admin", "s3cret"), ("tw_ops", "pa:ss:word"), ("tw_empty", "")],
)
def test_curl_basic_auth_is_refused_and_reported(tcp_sink, user, password):
    proc, receiver = tcp_sink
    r = run(["curl", "-s", "-i", "-u", "%s:%s" % (user, password), "http://127.0.0.1:8080/admin"])
    assert r.returncode == 0, r.stderr
    assert r.stdout == ADMIN_REPLY  # -i shows the head exactly as received
    event = event_for(receiver, user, "http_admin")
    check_envelope(event, "http_admin")
    ua = event["raw_params"]["user_agent"]
    assert ua.startswith("curl/")
    assert event["raw_params"] == {
        "method": "GET",
        "path": "/admin",
        "user": user,
        "password": password,
        "user_agent": ua,
    }
    proc.wait_log("LURKMERE TRIGGERED", protocol="http_admin", username='Some("%s")' % user)


def test_curl_without_decoy_user_is_logged_not_shipped(tcp_sink):
    proc, receiver = tcp_sink
    r = run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %header{www-authenticate}",
             "-u", "operator:x", "http://127.0.0.1:8080/login?next=/"])
    assert r.stdout == b'401 Basic realm="Admin Panel"', r.stderr
    proc.wait_log("LURKMERE TRIGGERED", protocol="http_admin", username='Some("operator")')
    ship_sentinel(receiver)
    assert not [e for e in receiver.events if e and e.get("username") == "operator"]
