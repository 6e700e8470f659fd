"""A stand-in for CloudWatch Logs, CloudWatch, STS, a container credentials endpoint and the
instance metadata service, on one loopback port.

Every signed request is checked with botocore's own SigV4 signer, and every body is read back
and validated against botocore's service models; what it finds is recorded on the call, so a
test can assert that the server never saw a bad request.
"""
import datetime
import http.server
import json
import re
import ssl
import threading
import time
import urllib.parse
import uuid

import botocore.session
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.serialize import create_serializer
from botocore.validate import ParamValidator

_SESSION = botocore.session.get_session()
LOGS_MODEL = _SESSION.get_service_model("logs")
CLOUDWATCH_MODEL = _SESSION.get_service_model("cloudwatch")

AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=(?P<akid>[^/]+)/(?P<date>\d{8})/(?P<region>[^/]+)/(?P<service>[^/]+)/aws4_request, "
    r"SignedHeaders=(?P<signed>[a-z0-9\-;]+), Signature=(?P<sig>[0-9a-f]{64})$"
)


class Call:
    def __init__(self, service, operation, headers, body, params=None):
        self.service = service
        self.operation = operation
        self.headers = headers  # lower-case names
        self.body = body
        self.params = params
        self.problems = []  # signature and model findings; empty for a good request
        self.at = time.monotonic()

    def __repr__(self):
        return "Call(%s %s problems=%r)" % (self.service, self.operation, self.problems)


def verify_signature(call, method, path, service, region, known):
    """Recomputes the signature with botocore from the signed headers alone."""
    h = call.headers
    m = AUTH_RE.match(h.get("authorization", ""))
    if not m:
        call.problems.append("malformed Authorization: %r" % h.get("authorization"))
        return None
    if m["service"] != service:
        call.problems.append("signed for service %s" % m["service"])
    if m["region"] != region:
        call.problems.append("signed for region %s" % m["region"])
    if m["akid"] not in known:
        call.problems.append("unknown access key %s" % m["akid"])
        return m["akid"]
    secret, token = known[m["akid"]]
    signed = m["signed"].split(";")
    required = {"host", "x-amz-date", "content-type"} | ({"x-amz-target"} if "x-amz-target" in h else set())
    if token:
        required.add("x-amz-security-token")
        if h.get("x-amz-security-token") != token:
            call.problems.append("session token missing or wrong")
    elif "x-amz-security-token" in h:
        call.problems.append("session token sent for long-term keys")
    if not required <= set(signed):
        call.problems.append("unsigned required headers: %s" % sorted(required - set(signed)))
    if signed != sorted(signed):
        call.problems.append("signed headers not sorted")
    amz_date = h.get("x-amz-date", "")
    try:
        when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
        skew = abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds())
        if skew > 300:
            call.problems.append("x-amz-date %s is %ds off" % (amz_date, skew))
        if m["date"] != amz_date[:8]:
            call.problems.append("scope date differs from x-amz-date")
    except ValueError:
        call.problems.append("bad x-amz-date %r" % amz_date)
        return m["akid"]
    req = AWSRequest(method=method, url="http://%s%s" % (h.get("host", ""), path), data=call.body)
    for name in signed:
        if name not in h:
            call.problems.append("signed header %s not sent" % name)
            return m["akid"]
        req.headers[name] = h[name]
    req.context["timestamp"] = amz_date
    signer = SigV4Auth(Credentials(m["akid"], secret, token or None), service, region)
    canonical = signer.canonical_request(req)
    expected = signer.signature(signer.string_to_sign(req, canonical), req)
    if expected != m["sig"]:
        call.problems.append("signature mismatch; botocore's canonical request:\n%s" % canonical)
    return m["akid"]


def _validate(call, operation_model, params):
    report = ParamValidator().validate(params, operation_model.input_shape)
    if report.has_errors():
        call.problems.append("invalid %s input: %s" % (operation_model.name, report.generate_report()))


def _unflatten(shape, prefix, flat, used):
    """Reads Query-protocol form fields back into parameters, guided by the model."""
    t = shape.type_name
    if t == "structure":
        out = {}
        for name, member in shape.members.items():
            key = "%s.%s" % (prefix, member.serialization.get("name", name)) if prefix else member.serialization.get("name", name)
            v = _unflatten(member, key, flat, used)
            if v is not None:
                out[name] = v
        return out or None
    if t == "list":
        items, i = [], 1
        member_name = shape.member.serialization.get("name", "member")
        while True:
            key = "%s.%s.%d" % (prefix, member_name, i)
            if not any(k == key or k.startswith(key + ".") for k in flat):
                break
            items.append(_unflatten(shape.member, key, flat, used))
            i += 1
        return items or None
    if t == "map":
        out, i = {}, 1
        while "%s.entry.%d.key" % (prefix, i) in flat:
            k = "%s.entry.%d.key" % (prefix, i)
            used.add(k)
            out[flat[k]] = _unflatten(shape.value, "%s.entry.%d.value" % (prefix, i), flat, used)
            i += 1
        return out or None
    if prefix not in flat:
        return None
    used.add(prefix)
    raw = flat[prefix]
    if t in ("double", "float"):
        return float(raw)
    if t in ("integer", "long"):
        return int(raw)
    if t == "boolean":
        return raw == "true"
    return raw


def check_query(call, model, body):
    pairs = urllib.parse.parse_qsl(body.decode("utf-8"), keep_blank_values=True, strict_parsing=True)
    flat = dict(pairs)
    if len(flat) != len(pairs):
        call.problems.append("repeated form fields")
    op_name = flat.get("Action")
    if op_name not in model.operation_names:
        call.problems.append("unknown action %r" % op_name)
        return None, None
    if flat.get("Version") != model.api_version:
        call.problems.append("Version %r, model has %s" % (flat.get("Version"), model.api_version))
    op = model.operation_model(op_name)
    used = {"Action", "Version"}
    params = _unflatten(op.input_shape, "", flat, used) or {}
    if set(flat) - used:
        call.problems.append("fields the model does not know: %s" % sorted(set(flat) - used))
    _validate(call, op, params)
    # botocore's own Query serialiser must give the same fields for these parameters.
    serialized = create_serializer("query").serialize_to_request(params, op)["body"]
    if isinstance(serialized, (bytes, str)):
        serialized = dict(urllib.parse.parse_qsl(serialized if isinstance(serialized, str) else serialized.decode()))
    if {k: str(v) for k, v in serialized.items()} != flat:
        call.problems.append("body differs from botocore's serialisation: %r vs %r" % (flat, serialized))
    return op_name, params


class FakeAws:
    """One loopback server for every endpoint the client talks to."""

    def __init__(self, region="us-east-1", tls=None):
        self.region = region
        self.calls = []
        self.known = {}  # access key id -> (secret, token or None)
        self.log_groups = {}  # name -> set of stream names
        self.events = []  # (group, stream, timestamp, message) accepted by PutLogEvents
        self.put_logs_mode = "ok"  # "ok", "hang" or an error code to answer with
        self.metrics_mode = "ok"
        self.issued = {}  # source -> access key ids handed out
        self.sts_token = None  # expected WebIdentityToken
        self.container_auth = None  # expected Authorization of the container endpoint
        self.imds_token = "imds-" + uuid.uuid4().hex
        self.imds_v2 = True
        self.imds_region = None
        self.credential_lifetime = 3600
        self._cond = threading.Condition()
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _read(self):
                n = int(self.headers.get("Content-Length", "0"))
                return self.rfile.read(n)

            def _send(self, status, body=b"", ctype="application/json", headers=None):
                if isinstance(body, str):
                    body = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("x-amzn-RequestId", str(uuid.uuid4()))
                for k, v in (headers or {}).items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(body)

            def do_PUT(self):
                fake._imds(self, "PUT")

            def do_GET(self):
                if self.path.startswith("/latest/"):
                    fake._imds(self, "GET")
                elif self.path.startswith("/container-credentials"):
                    fake._container(self)
                else:
                    self._send(404)

            def do_POST(self):
                body = self._read()
                headers = {k.lower(): v for k, v in self.headers.items()}
                target = headers.get("x-amz-target", "")
                if target.startswith(LOGS_MODEL.metadata["targetPrefix"] + "."):
                    fake._logs(self, headers, body, target.split(".", 1)[1])
                elif b"Action=AssumeRoleWithWebIdentity" in body:
                    fake._sts(self, headers, body)
                elif headers.get("content-type", "").startswith("application/x-www-form-urlencoded"):
                    fake._monitoring(self, headers, body)
                else:
                    self._send(400, json.dumps({"__type": "UnknownOperationException"}))

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        scheme = "http"
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
            self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True)
            scheme = "https"
        self.port = self._server.server_address[1]
        self.url = "%s://127.0.0.1:%d" % (scheme, self.port)
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    # -- helpers for tests ------------------------------------------------------------------

    def add_keys(self, akid, secret, token=None):
        self.known[akid] = (secret, token)

    def record(self, call):
        with self._cond:
            self.calls.append(call)
            self._cond.notify_all()

    def wait_calls(self, operation, n, timeout=10):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = [c for c in self.calls if c.operation == operation]
                if len(got) >= n:
                    return got[:n]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("expected %d %s calls, got %r" % (n, operation, self.calls))
                self._cond.wait(left)

    def of(self, operation):
        with self._cond:
            return [c for c in self.calls if c.operation == operation]

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    def _issue(self, source):
        akid = "ASIA" + uuid.uuid4().hex[:16].upper()
        secret = uuid.uuid4().hex + uuid.uuid4().hex
        token = "tok-" + source + "-" + uuid.uuid4().hex
        self.add_keys(akid, secret, token)
        self.issued.setdefault(source, []).append(akid)
        expiry = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=self.credential_lifetime)
        return akid, secret, token, expiry.strftime("%Y-%m-%dT%H:%M:%SZ")

    # -- services ---------------------------------------------------------------------------

    def _logs(self, h, headers, body, op_name):
        call = Call("logs", op_name, headers, body)
        akid = verify_signature(call, "POST", h.path, "logs", self.region, self.known)
        if headers.get("content-type") != "application/x-amz-json-%s" % LOGS_MODEL.metadata["jsonVersion"]:
            call.problems.append("content type %r" % headers.get("content-type"))
        try:
            params = json.loads(body)
            call.params = params
            if op_name not in LOGS_MODEL.operation_names:
                call.problems.append("unknown operation %s" % op_name)
            else:
                _validate(call, LOGS_MODEL.operation_model(op_name), params)
        except ValueError as e:
            call.problems.append("body is not JSON: %s" % e)
            params = {}
        self.record(call)
        if akid not in self.known:
            return h._send(400, json.dumps({"__type": "UnrecognizedClientException", "message": "bad key"}))
        if call.problems:
            return h._send(400, json.dumps({"__type": "InvalidSignatureException", "message": call.problems[0][:200]}))
        group, stream = params.get("logGroupName"), params.get("logStreamName")
        if op_name == "CreateLogGroup":
            if group in self.log_groups:
                return h._send(400, json.dumps({"__type": "ResourceAlreadyExistsException",
                                                "message": "The specified log group already exists"}))
            self.log_groups[group] = set()
            return h._send(200, b"")
        if op_name == "CreateLogStream":
            if group not in self.log_groups:
                return h._send(400, json.dumps({"__type": "ResourceNotFoundException",
                                                "message": "The specified log group does not exist."}))
            self.log_groups[group].add(stream)
            return h._send(200, b"")
        if op_name == "PutLogEvents":
            mode = self.put_logs_mode
            if mode == "hang":
                time.sleep(30)
                return
            if mode != "ok":
                return h._send(400, json.dumps({"__type": mode, "message": "refused by the test"}))
            if group not in self.log_groups or stream not in self.log_groups[group]:
                return h._send(400, json.dumps({"__type": "ResourceNotFoundException",
                                                "message": "The specified log stream does not exist."}))
            with self._cond:
                for e in params["logEvents"]:
                    self.events.append((group, stream, e["timestamp"], e["message"]))
            return h._send(200, json.dumps({"nextSequenceToken": uuid.uuid4().hex}))
        return h._send(400, json.dumps({"__type": "UnknownOperationException"}))

    def _monitoring(self, h, headers, body):
        call = Call("monitoring", "?", headers, body)
        akid = verify_signature(call, "POST", h.path, "monitoring", self.region, self.known)
        op_name, params = check_query(call, CLOUDWATCH_MODEL, body)
        call.operation, call.params = op_name, params
        self.record(call)
        ns = CLOUDWATCH_MODEL.metadata.get("xmlNamespace", "http://monitoring.amazonaws.com/doc/2010-08-01/")
        if akid not in self.known or call.problems or self.metrics_mode != "ok":
            code = "InvalidClientTokenId" if akid not in self.known else (
                "SignatureDoesNotMatch" if call.problems else self.metrics_mode)
            return h._send(400 if code != "InvalidClientTokenId" else 403,
                           '<ErrorResponse xmlns="%s"><Error><Type>Sender</Type><Code>%s</Code>'
                           "<Message>refused</Message></Error><RequestId>1</RequestId></ErrorResponse>" % (ns, code),
                           ctype="text/xml")
        return h._send(200, '<PutMetricDataResponse xmlns="%s"><ResponseMetadata><RequestId>%s</RequestId>'
                            "</ResponseMetadata></PutMetricDataResponse>" % (ns, uuid.uuid4()), ctype="text/xml")

    def _sts(self, h, headers, body):
        call = Call("sts", "AssumeRoleWithWebIdentity", headers, body)
        sts_model = _SESSION.get_service_model("sts")
        op_name, params = check_query(call, sts_model, body)
        call.params = params
        if "authorization" in headers:
            call.problems.append("AssumeRoleWithWebIdentity must be unsigned")
        self.record(call)
        if call.problems or not params or params.get("WebIdentityToken") != self.sts_token:
            return h._send(400, "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code>"
                                "<Message>no</Message></Error></ErrorResponse>", ctype="text/xml")
        akid, secret, token, exp = self._issue("web-identity")
        return h._send(200, "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
                            "<AccessKeyId>%s</AccessKeyId><SecretAccessKey>%s</SecretAccessKey>"
                            "<SessionToken>%s</SessionToken><Expiration>%s</Expiration></Credentials>"
                            "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>"
                       % (akid, secret, token, exp), ctype="text/xml")

    def _container(self, h):
        headers = {k.lower(): v for k, v in h.headers.items()}
        call = Call("container", "GetCredentials", headers, b"")
        if self.container_auth is not None and headers.get("authorization") != self.container_auth:
            call.problems.append("container Authorization %r" % headers.get("authorization"))
        self.record(call)
        if call.problems:
            return h._send(401, json.dumps({"code": "Unauthorized"}))
        akid, secret, token, exp = self._issue("container")
        return h._send(200, json.dumps({"AccessKeyId": akid, "SecretAccessKey": secret, "Token": token,
                                        "Expiration": exp, "RoleArn": "arn:aws:iam::1:role/task"}))

    def _imds(self, h, method):
        headers = {k.lower(): v for k, v in h.headers.items()}
        call = Call("imds", method + " " + h.path, headers, b"")
        self.record(call)
        if method == "PUT":
            if h.path != "/latest/api/token" or not self.imds_v2:
                return h._send(404 if self.imds_v2 else 403, b"", ctype="text/plain")
            if "x-aws-ec2-metadata-token-ttl-seconds" not in headers:
                return h._send(400, b"", ctype="text/plain")
            return h._send(200, self.imds_token, ctype="text/plain")
        if self.imds_v2 and headers.get("x-aws-ec2-metadata-token") != self.imds_token:
            return h._send(401, b"", ctype="text/plain")
        if h.path == "/latest/meta-data/placement/region":
            if not self.imds_region:
                return h._send(404, b"", ctype="text/plain")
            return h._send(200, self.imds_region, ctype="text/plain")
        if h.path == "/latest/meta-data/iam/security-credentials/":
            return h._send(200, "sink-role", ctype="text/plain")
        if h.path == "/latest/meta-data/iam/security-credentials/sink-role":
            akid, secret, token, exp = self._issue("instance-metadata")
            return h._send(200, json.dumps({"Code": "Success", "LastUpdated": exp, "Type": "AWS-HMAC",
                                            "AccessKeyId": akid, "SecretAccessKey": secret, "Token": token,
                                            "Expiration": exp}), ctype="text/plain")
        return h._send(404, b"", ctype="text/plain")
