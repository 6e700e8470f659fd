"""curl with Basic credentials against the Elasticsearch emulator."""
import subprocess

from helpers import check_envelope, event_for


def test_curl_basic_auth(tcp_sink):
    proc, receiver = tcp_sink
    run = subprocess.run(
        ["curl", "-sS", "-u", "tw_curl:s3:cret", "-A", "curl/e2e", "-o", "-", "-w", "\n%{http_code}",
         "http://127.0.0.1:9200/_cat/indices?v"],
        capture_output=True, text=True, timeout=30,
    )
    body, status = run.stdout.rsplit("\n", 1)
    assert status == "401"
    assert '"reason":"missing authentication credentials"' in body
    assert body.endswith('"status":401}')

    ev = event_for(receiver, "tw_curl", "elasticsearch")
    check_envelope(ev, "elasticsearch", absent=("application",))
    assert ev["raw_params"] == {
        "method": "GET", "path": "/_cat/indices?v", "user": "tw_curl", "password": "s3:cret",
        "user_agent": "curl/e2e",
    }
