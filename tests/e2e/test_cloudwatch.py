"""CloudWatch Logs and CloudWatch metrics against a local stand-in that checks every request with
botocore (signature and service model), with the credential chain's network sources faked too.

Detections come from the DNS server (UDP queries with distinct names), the one source that is
not filtered by the sink's user-name test.
"""
import json
import os
import socket
import struct
import subprocess
import tempfile
import time

import pytest

from conftest import start_sink
from fake_aws import FakeAws

AKID, SECRET = "AKIDLURKTEST0000", "lurk-test-secret-key-0123456789abcdef"
DNS_ARGS = ["dns", "--rate-per-ip", "1000000", "--rate-global", "1000000", "--dedup-window", "0"]


@pytest.fixture
def aws():
    fake = FakeAws()
    yield fake
    fake.close()


def aws_env(fake, keys=True, **extra):
    env = {"AWS_ENDPOINT_URL": fake.url, "AWS_REGION": fake.region, "AWS_EC2_METADATA_DISABLED": "true"}
    if keys:
        fake.add_keys(AKID, SECRET)
        env.update({"AWS_ACCESS_KEY_ID": AKID, "AWS_SECRET_ACCESS_KEY": SECRET})
    env.update(extra)
    return {k: v for k, v in env.items() if v is not None}


def start(fake, env, metrics="none", args=DNS_ARGS):
    """Starts the sink in CloudWatch Logs mode (no ingest URL); skips without a DNS server."""
    proc = start_sink(args, env=env, ingest=False, global_args=["--metrics", metrics], wait=False)
    try:
        proc.wait_listening(53, udp=True, timeout=10)
    except AssertionError:
        proc.stop()
        # A build whose DNS server cannot run ends start-up with "Error: ..." and status 1.
        if proc.returncode == 1 and proc.stderr_text().startswith("Error: "):
            pytest.skip("this build has no DNS server to produce detections")
        raise
    proc.wait_listening(9090)
    return proc


def assert_clean(fake, proc, secrets=()):
    """No request had a signature or model problem, and no secret reached the logs."""
    bad = [c for c in fake.calls if c.problems]
    assert not bad, "\n".join("%s %s: %s" % (c.service, c.operation, c.problems) for c in bad)
    text = "\n".join(proc.stdout_lines()) + proc.stderr_text()
    for s in (SECRET,) + tuple(secrets):
        assert s not in text


def dns_query(name, qid):
    header = struct.pack(">HHHHHH", qid & 0xFFFF, 0x0100, 1, 0, 0, 0)
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return header + labels + b"\0" + struct.pack(">HH", 1, 1)


class Queries:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.n = 0

    def send(self, count=1):
        names = []
        for _ in range(count):
            self.n += 1
            name = "q%d.decoy.test" % self.n
            self.sock.sendto(dns_query(name, self.n), ("127.0.0.1", 53))
            names.append(name)
        return names


def put_batches(fake):
    return [c.params["logEvents"] for c in fake.of("PutLogEvents") if c.params]


def qnames(batch):
    return [json.loads(e["message"])["qname"] for e in batch]


def test_startup_creates_group_and_stream_and_ships_signed_batches(aws):
    proc = start(aws, aws_env(aws), metrics="cloudwatch")
    try:
        group = aws.wait_calls("CreateLogGroup", 1)[0]
        stream = aws.wait_calls("CreateLogStream", 1)[0]
        assert group.params == {"logGroupName": "/lurkmere/detections"}
        assert stream.params == {"logGroupName": "/lurkmere/detections", "logStreamName": "sink"}
        assert group.at <= stream.at
        q = Queries()
        time.sleep(0.7)
        before = int(time.time() * 1000)
        names = q.send(3)
        puts = aws.wait_calls("PutLogEvents", 1)
        log = proc.wait_log("Flushed telemetry events to CloudWatch")
        after = int(time.time() * 1000)
        # After a quiet spell the first event goes alone; the other two follow a tick later.
        deadline = time.monotonic() + 5
        while sum(len(b) for b in put_batches(aws)) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        batches = put_batches(aws)
        assert [n for b in batches for n in qnames(b)] == names
        assert len(batches[0]) == 1 and log["level"] == "INFO" and log["target"] == "lurkmere_sink::telemetry"
        assert log["fields"]["count"] == 1
        for e in batches[0] + batches[1]:
            assert before <= e["timestamp"] <= after + 1000
            event = json.loads(e["message"])
            assert event["detection_type"] == "DNS_QUERY" and event["transport"] == "udp"
        assert puts[0].params["logGroupName"] == "/lurkmere/detections"
        assert "sequenceToken" not in puts[0].params
        # The metrics publisher publishes once right away, with its own client.
        metrics = aws.wait_calls("PutMetricData", 1)[0]
        assert metrics.params["Namespace"] == "Lurkmere"
        first = [(d["MetricName"], d["Value"], d["Unit"]) for d in metrics.params["MetricData"]][:3]
        assert first == [("TelemetryEventsShipped", 0.0, "Count"), ("TelemetryFlushFailures", 0.0, "Count"),
                         ("TelemetryQueueDrops", 0.0, "Count")]
        pub = proc.wait_log("Published metrics to CloudWatch")
        assert pub["level"] == "DEBUG" and pub["target"] == "lurkmere_sink::metrics"
        assert_clean(aws, proc)
    finally:
        proc.stop()


def test_batching_full_batches_and_lone_first_event(aws):
    proc = start(aws, aws_env(aws))
    try:
        aws.wait_calls("CreateLogStream", 1)
        time.sleep(0.7)
        names = Queries().send(150)
        deadline = time.monotonic() + 10
        while sum(len(b) for b in put_batches(aws)) < 150 and time.monotonic() < deadline:
            time.sleep(0.05)
        batches = put_batches(aws)
        # The first event after a quiet spell goes at once and alone, then a full hundred, then
        # the rest one idle tick later.
        assert [len(b) for b in batches] == [1, 100, 49]
        assert [n for b in batches for n in qnames(b)] == names
        assert [e["fields"]["count"] for e in proc.find_logs("Flushed telemetry events to CloudWatch")] == [1, 100, 49]
        assert_clean(aws, proc)
    finally:
        proc.stop()


def test_batching_trickle_and_idle_tick(aws):
    proc = start(aws, aws_env(aws))
    try:
        aws.wait_calls("CreateLogStream", 1)
        q = Queries()
        time.sleep(0.7)
        q.send(1)
        aws.wait_calls("PutLogEvents", 1)
        # Two events 60 ms apart, then silence: one batch, one tick after the second.
        time.sleep(0.15)
        q.send(1)
        time.sleep(0.06)
        q.send(1)
        sent = time.monotonic()
        second = aws.wait_calls("PutLogEvents", 2)[1]
        assert len(second.params["logEvents"]) == 2
        assert 0.07 <= second.at - sent <= 0.5
        # A steady trickle every 50 ms never lets the tick fire: batches go by the 500 ms rule.
        start_at = time.monotonic()
        while time.monotonic() - start_at < 1.8:
            q.send(1)
            time.sleep(0.05)
        time.sleep(0.6)
        trickle = aws.of("PutLogEvents")[2:]
        assert len(trickle) >= 3
        gaps = [b.at - a.at for a, b in zip([second] + trickle, trickle)]
        # Every batch but the last (sent by the tick once the trickle stopped) waited > 500 ms.
        assert all(g > 0.5 for g in gaps[:-1]), gaps
        assert all(len(c.params["logEvents"]) >= 5 for c in trickle[:-1])
        assert sum(len(b) for b in put_batches(aws)) == q.n
        assert_clean(aws, proc)
    finally:
        proc.stop()


def test_hanging_put_log_events_times_out_after_ten_seconds(aws):
    aws.put_logs_mode = "hang"
    proc = start(aws, aws_env(aws))
    try:
        aws.wait_calls("CreateLogStream", 1)
        q = Queries()
        q.send(1)
        call = aws.wait_calls("PutLogEvents", 1)[0]
        line = proc.wait_log("Telemetry flush to CloudWatch timed out (batch dropped)", timeout=20)
        elapsed = time.monotonic() - call.at
        assert 9.5 <= elapsed <= 12, elapsed
        assert line["level"] == "ERROR"
        assert line["fields"]["count"] == 1 and line["fields"]["timeout_s"] == 10
        # The client's own time-outs did not turn the hang into an earlier failure or a retry.
        assert len(aws.of("PutLogEvents")) == 1
        assert not proc.find_logs("Failed to send telemetry to CloudWatch (batch dropped)")
        # The shipper goes on with the next batch.
        aws.put_logs_mode = "ok"
        q.send(1)
        proc.wait_log("Flushed telemetry events to CloudWatch", count=1)
        assert_clean(aws, proc)
    finally:
        proc.stop()


def test_service_error_drops_the_batch(aws):
    aws.put_logs_mode = "ResourceNotFoundException"
    proc = start(aws, aws_env(aws))
    try:
        aws.wait_calls("CreateLogStream", 1)
        q = Queries()
        q.send(1)
        line = proc.wait_log("Failed to send telemetry to CloudWatch (batch dropped)")
        assert line["level"] == "ERROR" and line["fields"]["count"] == 1
        assert "ResourceNotFoundException" in line["fields"]["e"]
        # Not retryable: one attempt only.
        time.sleep(0.3)
        assert len(aws.of("PutLogEvents")) == 1
        assert_clean(aws, proc)
    finally:
        proc.stop()


@pytest.mark.parametrize("what", ["no credentials", "no region"])
def test_startup_goes_on_unseen_without_credentials_or_region(aws, what):
    env = aws_env(aws, keys=(what != "no credentials"), AWS_REGION=None if what == "no region" else aws.region)
    env["HOME"] = tempfile.mkdtemp()
    proc = start(aws, env)
    try:
        proc.wait_log("Health check server listening")
        assert not [l for l in proc.logs() if l["level"] in ("ERROR", "WARN")]
        assert not aws.calls
        Queries().send(1)
        line = proc.wait_log("Failed to send telemetry to CloudWatch (batch dropped)")
        assert ("no credentials found" if what == "no credentials" else "no region") in line["fields"]["e"]
        assert not aws.calls
    finally:
        proc.stop()


def _chain_case(aws, source, tmp):
    """Environment for one credential source, with nothing earlier in the chain configured."""
    env = aws_env(aws, keys=False, HOME=tmp)
    if source == "profile":
        path = os.path.join(tmp, "creds")
        with open(path, "w") as f:
            f.write("[other]\naws_access_key_id = NOPE\naws_secret_access_key = nope\n\n"
                    "[sink]\naws_access_key_id = PROFILEKEY\naws_secret_access_key = profile-secret\n"
                    "aws_session_token = profile-token\n")
        aws.add_keys("PROFILEKEY", "profile-secret", "profile-token")
        aws.issued["profile"] = ["PROFILEKEY"]
        env.update({"AWS_SHARED_CREDENTIALS_FILE": path, "AWS_PROFILE": "sink"})
    elif source == "web-identity":
        path = os.path.join(tmp, "token")
        aws.sts_token = "eyJhbGciOiJSUzI1NiJ9.e2e-web-identity.sig"
        with open(path, "w") as f:
            f.write(aws.sts_token + "\n")
        env.update({"AWS_WEB_IDENTITY_TOKEN_FILE": path, "AWS_ROLE_ARN": "arn:aws:iam::123456789012:role/sink",
                    "AWS_ROLE_SESSION_NAME": "e2e"})
    elif source == "container":
        aws.container_auth = "Bearer e2e-container-token"
        env.update({"AWS_CONTAINER_CREDENTIALS_FULL_URI": aws.url + "/container-credentials",
                    "AWS_CONTAINER_AUTHORIZATION_TOKEN": aws.container_auth})
    elif source in ("instance-metadata", "instance-metadata-v1", "region-from-imds"):
        aws.imds_v2 = source != "instance-metadata-v1"
        env.pop("AWS_EC2_METADATA_DISABLED")
        env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = aws.url
        if source == "region-from-imds":
            aws.imds_region = aws.region = "eu-central-1"
            env.pop("AWS_REGION")
    return env


@pytest.mark.parametrize("source", ["profile", "web-identity", "container", "instance-metadata",
                                    "instance-metadata-v1", "region-from-imds"])
def test_credential_chain_sources(aws, source):
    with tempfile.TemporaryDirectory() as tmp:
        env = _chain_case(aws, source, tmp)
        proc = start(aws, env, metrics="cloudwatch")
        try:
            group = aws.wait_calls("CreateLogGroup", 1)[0]
            metrics = aws.wait_calls("PutMetricData", 1)[0]
            issued_as = "instance-metadata" if source.startswith(("instance", "region")) else source
            issued = aws.issued[issued_as]
            for call in (group, metrics):
                akid = call.headers["authorization"].split("Credential=")[1].split("/")[0]
                assert akid in issued
                assert call.headers["x-amz-security-token"] == aws.known[akid][1]
            if source == "web-identity":
                sts = aws.of("AssumeRoleWithWebIdentity")
                assert sts and sts[0].params["RoleArn"] == "arn:aws:iam::123456789012:role/sink"
                assert sts[0].params["RoleSessionName"] == "e2e"
            if source == "instance-metadata-v1":
                gets = [c for c in aws.calls if c.service == "imds" and c.operation.startswith("GET")]
                assert gets and all("x-aws-ec2-metadata-token" not in c.headers for c in gets)
            elif source.startswith(("instance", "region")):
                gets = [c for c in aws.calls if c.service == "imds" and c.operation.startswith("GET")]
                assert all(c.headers.get("x-aws-ec2-metadata-token") == aws.imds_token for c in gets)
            secrets = [v[0] for v in aws.known.values()] + [v[1] for v in aws.known.values() if v[1]]
            secrets += [aws.sts_token] if aws.sts_token else []
            assert_clean(aws, proc, secrets=tuple(secrets))
        finally:
            proc.stop()


@pytest.mark.parametrize("profile,config,error", [
    ("typo", "[profile other]\nregion = eu-west-1\n",
     'profile \\"typo\\" (named by AWS_PROFILE) is in neither the config file nor the credentials file'),
    ("proc", "[profile proc]\ncredential_process = /bin/false\n", 'profile \\"proc\\": credential_process is not supported'),
    ("sso", "[profile sso]\nsso_session = corp\n", 'profile \\"sso\\": sso_session is not supported'),
])
def test_unusable_profile_is_an_error_not_the_instance_role(aws, profile, config, error):
    # The instance metadata would hand out credentials; a chosen profile that cannot be used must
    # not quietly give way to them.
    with tempfile.TemporaryDirectory() as tmp:
        env = _chain_case(aws, "instance-metadata", tmp)
        path = os.path.join(tmp, "config")
        with open(path, "w") as f:
            f.write(config)
        env.update({"AWS_CONFIG_FILE": path, "AWS_PROFILE": profile})
        proc = start(aws, env, metrics="cloudwatch")
        try:
            metrics = proc.wait_log("Failed to publish metrics to CloudWatch")
            assert error in metrics["fields"]["e"], metrics
            Queries().send(1)
            shipped = proc.wait_log("Failed to send telemetry to CloudWatch (batch dropped)")
            assert error in shipped["fields"]["e"], shipped
            assert not aws.calls
        finally:
            proc.stop()


def test_metrics_failure_is_logged(aws):
    aws.metrics_mode = "InvalidParameterValue"
    proc = start(aws, aws_env(aws), metrics="cloudwatch")
    try:
        line = proc.wait_log("Failed to publish metrics to CloudWatch")
        assert line["level"] == "ERROR" and "InvalidParameterValue" in line["fields"]["e"]
        assert len(aws.of("PutMetricData")) == 1
    finally:
        proc.stop()


def test_second_publication_carries_the_minutes_counts(aws):
    """Slow (one publication period): the counts since the first tick, then zeroed."""
    proc = start(aws, aws_env(aws), metrics="cloudwatch")
    try:
        first = aws.wait_calls("PutMetricData", 1)[0]
        assert len(first.params["MetricData"]) == 3
        Queries().send(4)
        second = aws.wait_calls("PutMetricData", 2, timeout=75)[1]
        assert 58 <= second.at - first.at <= 63
        data = [(d["MetricName"], d.get("Dimensions"), d["Value"]) for d in second.params["MetricData"]]
        assert data == [("TelemetryEventsShipped", None, 4.0), ("TelemetryFlushFailures", None, 0.0),
                        ("TelemetryQueueDrops", None, 0.0),
                        ("DetectionCount", [{"Name": "Protocol", "Value": "dns"}], 4.0)]
        pub = proc.wait_log("Published metrics to CloudWatch", dns=4)
        assert pub["fields"]["tcp"] == 0 and pub["fields"]["http"] == 0
        assert_clean(aws, proc)
    finally:
        proc.stop()


def test_wrong_secret_is_caught_by_the_signature_check(aws):
    """The stand-in's botocore check is what every other test relies on: a bad key must fail it."""
    env = aws_env(aws)
    env["AWS_SECRET_ACCESS_KEY"] = "not-the-secret"
    proc = start(aws, env)
    try:
        aws.wait_calls("CreateLogGroup", 1)
        Queries().send(1)
        line = proc.wait_log("Failed to send telemetry to CloudWatch (batch dropped)")
        assert "InvalidSignatureException" in line["fields"]["e"]
        assert all(any("signature mismatch" in p for p in c.problems) for c in aws.calls)
        assert "not-the-secret" not in "\n".join(proc.stdout_lines())
    finally:
        proc.stop()


def _make_ca_and_cert(tmp, san):
    """A CA and a server certificate for `san`, made with the openssl command."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, cwd=tmp)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=lurk test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=srv")
    with open(os.path.join(tmp, "ext.cnf"), "w") as f:
        f.write("subjectAltName=%s\n" % san)
    run("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "srv.pem",
        "-days", "2", "-extfile", "ext.cnf")
    return [os.path.join(tmp, n) for n in ("ca.pem", "srv.pem", "srv.key")]


@pytest.mark.parametrize("san,trusted,works", [
    ("IP:127.0.0.1", True, True),
    ("DNS:logs.elsewhere.example", True, False),  # host name does not match
    ("IP:127.0.0.1", False, False),  # issuer not trusted
])
def test_https_endpoint_is_verified(san, trusted, works):
    with tempfile.TemporaryDirectory() as tmp:
        ca, cert, key = _make_ca_and_cert(tmp, san)
        fake = FakeAws(tls=(cert, key))
        try:
            env = aws_env(fake)
            # An empty trust store unless the test CA is trusted.
            env["SSL_CERT_FILE"] = ca if trusted else os.path.join(tmp, "srv.key")
            env["SSL_CERT_DIR"] = tmp if trusted else os.path.join(tmp, "none")
            proc = start(fake, env)
            try:
                Queries().send(1)
                if works:
                    fake.wait_calls("CreateLogGroup", 1)
                    proc.wait_log("Flushed telemetry events to CloudWatch", count=1)
                    assert_clean(fake, proc)
                else:
                    line = proc.wait_log("Failed to send telemetry to CloudWatch (batch dropped)", timeout=15)
                    assert "Tls" in line["fields"]["e"], line
                    assert not fake.calls
            finally:
                proc.stop()
        finally:
            fake.close()
