"""The Docker client (a listing, a pull with registry credentials) and raw requests against the
Docker API emulator."""
import base64
import json

from conftest import tcp_exchange
from helpers import DOCKER_REPLY, check_envelope, event_for, first_event, run

DOCKER = "/usr/bin/docker"  # the Debian package's client, not any other on PATH


def test_docker_client_with_a_decoy_path(tcp_sink, tmp_path):
    proc, receiver = tcp_sink
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "DOCKER_CONFIG": str(tmp_path)}
    r = run([DOCKER, "-H", "tcp://127.0.0.1:2375/tw_prod", "ps"], env=env)
    # The ping passed; the listing got the daemon's message instead of a list, and the client says so.
    assert r.returncode == 1
    assert r.stderr == b"json: cannot unmarshal object into Go value of type []types.Container\n"
    # One connection, one request, one event: the ping and then the listing.
    ping = first_event(
        receiver, lambda e: e.get("username") == "tw_prod" and e["raw_params"]["path"] == "/tw_prod/_ping")
    listing = first_event(
        receiver, lambda e: e.get("username") == "tw_prod" and e["raw_params"]["path"].endswith("/containers/json"))
    for event in (ping, listing):
        check_envelope(event, "docker_api")
        assert event["raw_params"]["user"] == "tw_prod"
        assert event["raw_params"]["host"] == "127.0.0.1:2375"
        assert "no_auth" not in event["raw_params"]
    assert ping["raw_params"]["method"] == "HEAD"
    assert ping["raw_params"]["user_agent"].startswith("Docker-Client/20.10.24")
    # The ping reply names no API version, so the client falls back to the oldest it knows.
    assert listing["raw_params"]["method"] == "GET"
    assert listing["raw_params"]["path"] == "/tw_prod/v1.24/containers/json"


def test_docker_pull_carries_registry_credentials(tcp_sink, tmp_path):
    proc, receiver = tcp_sink
    auth = base64.b64encode(b"tw_registry:hunter2").decode()
    (tmp_path / "config.json").write_text(json.dumps({"auths": {"https://index.docker.io/v1/": {"auth": auth}}}))
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "DOCKER_CONFIG": str(tmp_path)}
    r = run([DOCKER, "-H", "tcp://127.0.0.1:2375/tw_pull", "pull", "alpine:3.19"], env=env)
    # The 200 reads as a finished pull to the client.
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == b"docker.io/library/alpine:3.19"
    event = first_event(
        receiver,
        lambda e: e["protocol"] == "docker_api" and "registry_auth" in e["raw_params"]
        and e["raw_params"]["path"].startswith("/tw_pull/"),
    )
    params = event["raw_params"]
    assert params["method"] == "POST"
    assert "/images/create" in params["path"]
    # Stored as sent: the client's base64url JSON credentials, which decode to the configured user.
    raw = params["registry_auth"]
    decoded = json.loads(base64.urlsafe_b64decode(raw + "=" * (-len(raw) % 4)))
    assert decoded["username"] == "tw_registry" and decoded["password"] == "hunter2"


def test_docker_reply_bytes(tcp_sink):
    _, receiver = tcp_sink
    got = tcp_exchange(2375, b"GET /tw_raw/info HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t0k\r\n\r\n")
    assert got == DOCKER_REPLY
    event = event_for(receiver, "tw_raw")
    assert event["raw_params"]["authorization"] == "Bearer t0k"
