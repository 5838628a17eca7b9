"""A governance console for the tests: a real HTTPS server on loopback (self-signed certificate
made with the openssl command line tool), holding models, metric objects and metric values, and
answering the query statements it receives; with the on-premises authorisation endpoint on the
same server and a plain-HTTP cloud token service beside it. Every request is recorded as received.
Faults are scripted per request (`intercept`), per write position (`write_faults`: the write is done,
then its answer spoiled or held back) and per deleted object (`delete_faults`).

Tests import the fixtures from here: `from fake_console import console, token_service, tls_files`.
"""

import functools
import itertools
import json
import re
import ssl
import subprocess
import sys
import threading
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

CONSOLE_TOKEN = "tok-console-5b1e9c"
ORRIN_USER = "risk-officer"
ORRIN_APIKEY = "orrin-key-77d1a0"
CLOUD_APIKEY = "cloud-key-3f8e42"
URL_PASSWORD = "url-pass-9c4d21"  # in the user information of a console URL (FakeConsole.url_with_user)
GRANT_TYPE = "urn:velora:params:oauth:grant-type:apikey"
SECRETS = (CONSOLE_TOKEN, ORRIN_APIKEY, CLOUD_APIKEY, URL_PASSWORD)

# What the console tests call: the module's console functions and the evaluator's console methods.
_WATCHED_FUNCTIONS = ("get_vn_model_id", "get_vn_model_metrics_definitions", "return_existing_metric_value",
                      "create_metrics_object", "add_metric_value_to_metric_object", "delete_metrics_object")
_WATCHED_METHODS = ("screen_model_hazards", "connect_to_varnel", "publish_metrics_to_varnel")




class _PrintedLines:
    """Standard output as it was, with every line written also kept."""

    def __init__(self, stream):
        self.stream, self.text = stream, []

    def write(self, text):
        self.text.append(text)
        return self.stream.write(text)

    def __getattr__(self, name):
        return getattr(self.stream, name)


@pytest.fixture(autouse=True)
def no_secret_in_logs(smh, secret_watch, monkeypatch):  # the module (and its logger) first, then the watch
    """Every console test runs with debug lines captured; no log line, printed line or error text
    raised by a console operation may carry a piece of a token, an API key or a console URL's password."""
    secret_watch.guard(*SECRETS)

    def watched(function):
        @functools.wraps(function)
        def call(*args, **kwargs):
            try:
                return function(*args, **kwargs)
            except BaseException as error:
                secret_watch.exception(error)
                raise

        return call

    for name in _WATCHED_FUNCTIONS:
        monkeypatch.setattr(smh, name, watched(getattr(smh, name)))
    for name in _WATCHED_METHODS:
        monkeypatch.setattr(smh.EvaluateFMRisk, name, watched(getattr(smh.EvaluateFMRisk, name)))
    printed = _PrintedLines(sys.stdout)
    sys.stdout = printed
    try:
        yield
    finally:
        sys.stdout = printed.stream
    secret_watch.check(["".join(printed.text)])

_LITERAL = r"'((?:[^']|'')*)'"
_STATEMENTS = [
    ("model_nested", re.compile(
        r"SELECT \[Model\]\.\[Resource ID\] FROM \[Model\] WHERE \[Model\]\.\[Name\] IN \(" + _LITERAL + r"\)")),
    ("model_flat", re.compile(r"SELECT \[Resource ID\] FROM \[Model\] WHERE \[Name\] IN \(" + _LITERAL + r"\)")),
    ("definitions", re.compile(
        r"SELECT \[Metric\]\.\[Resource ID\](?P<more>, \[Metric\]\.\[Name\], \[Metric\]\.\[Description\])? "
        r"FROM \[Model\] JOIN \[Metric\] ON PARENT\(\[Model\]\) WHERE \[Model\]\.\[Resource ID\]=" + _LITERAL +
        r" AND \[Metric\]\.\[Description\] LIKE " + _LITERAL)),
    ("values", re.compile(
        r"SELECT \[MetricValue\]\.\[\*\]  FROM \[Metric\] JOIN \[MetricValue\] ON PARENT\(\[Metric\]\) "
        r"WHERE \[Metric\]\.\[Resource ID\]=" + _LITERAL)),
]
_QUERY_PATHS = ("/api/query", "/vngrc/api/v2/query", "/grc/api/query")
_CONTENT_PATH = re.compile(r"(/grc)?/api/contents(?:/(?P<id>[^/]+))?$")


def _unquote_literal(text):
    return text.replace("''", "'")


def like(pattern, text):
    """SQL LIKE: % any run of characters, _ any one character."""
    regex = "".join(".*" if c == "%" else "." if c == "_" else re.escape(c) for c in pattern)
    return re.fullmatch(regex, text, re.DOTALL) is not None


@dataclass
class Request:
    method: str
    path: str
    query: str
    headers: list
    body: bytes
    statement: str = None
    peer: int = None  # the client's port: one per connection

    def header(self, name):
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)

    def json(self):
        return json.loads(self.body)


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    content_type: str = "application/json"
    close: bool = False  # close the connection without any answer
    hold: bool = False  # answer nothing until the console closes, then close the connection

    @classmethod
    def of(cls, value, status=200):
        return cls(status, json.dumps(value).encode())


# Faults a write can meet, by name: what the client gets after the console did the write.
WRITE_FAULTS = {
    "connection-closed": Reply(close=True),
    "http-500": Reply.of({"code": 500, "message": "internal error"}, 500),
    "not-json": Reply(200, b"<html><body>Service Unavailable</body></html>", "text/html"),
    "no-id": Reply.of({"status": "created"}, 201),
    "no-answer": Reply(hold=True),
}


@dataclass
class MetricObject:
    id: str
    name: str
    description: str
    parent: str
    payload: dict
    values: list = field(default_factory=list)


class ConsoleState:
    """Models, metric objects and values, and what the console answers."""

    def __init__(self):
        self.models = {}
        self.objects = {}
        self.requests = []
        self.intercept = None  # callable(Request) -> Reply or None, for faults
        self.write_faults = {}  # position among the writes (0-based) -> a name of WRITE_FAULTS
        self.writes = 0
        self.delete_faults = {}  # metric object id -> the Reply a DELETE of it gets (and the object stays)
        self.holding = threading.Event()  # set once a request is being held
        self.released = threading.Event()  # ends every hold
        self.orrin_users = {ORRIN_USER: ORRIN_APIKEY}
        self.token = CONSOLE_TOKEN
        self._ids = itertools.count(5001)
        self.lock = threading.Lock()

    # --- store -------------------------------------------------------------------------------
    def add_model(self, name, model_id):
        self.models[name] = model_id
        return model_id

    def store(self, model_id, metric_name, value):
        """A metric published earlier: object and value, as a publishing run leaves them."""
        description = f"MRA score for '{metric_name}'"
        obj = MetricObject(str(next(self._ids)), metric_name, description, model_id, {})
        obj.values.append({"id": str(next(self._ids)), "description": description, "value": value})
        self.objects[obj.id] = obj
        return obj

    def metrics_of(self, model_id):
        """metric name -> list of stored values, for every metric object under the model."""
        return {o.name: [v["value"] for v in o.values] for o in self.objects.values() if o.parent == model_id}

    def requests_to(self, method, suffix=""):
        return [r for r in self.requests if r.method == method and r.path.endswith(suffix)]

    # --- answers ------------------------------------------------------------------------------
    def answer(self, request):
        with self.lock:
            self.requests.append(request)
            if self.intercept is not None:
                reply = self.intercept(request)
                if reply is not None:
                    return reply
            match = _CONTENT_PATH.search(request.path)
            if request.method == "DELETE" and match and match["id"] in self.delete_faults:
                return self.delete_faults[match["id"]]  # refused: the object stays
            reply = self._route(request)
            if request.method == "POST" and match:
                fault = self.write_faults.get(self.writes)
                self.writes += 1
                if fault is not None:
                    return WRITE_FAULTS[fault]
            return reply

    def _route(self, request):
        if request.path == "/quell-api/v1/authorize":
            return self._authorize(request)
        if request.header("Authorization") != "Bearer " + self.token:
            return Reply.of({"code": 401, "message": "missing or invalid token"}, 401)
        if request.method in ("GET", "POST") and any(request.path.endswith(p) for p in _QUERY_PATHS):
            return self._query(request)
        match = _CONTENT_PATH.search(request.path)
        if match and request.method == "POST" and match["id"] is None:
            return self._create(request)
        if match and request.method == "DELETE" and match["id"] is not None:
            return self._delete(match["id"])
        return Reply.of({"code": 404, "message": "no such endpoint"}, 404)

    def _authorize(self, request):
        try:
            body = request.json()
        except ValueError:
            return Reply.of({"message": "bad request"}, 400)
        if self.orrin_users.get(body.get("username")) == body.get("api_key") and body.get("api_key"):
            return Reply.of({"token": self.token})
        return Reply.of({"message": "invalid credentials"}, 401)

    def _query(self, request):
        if request.method == "POST":
            try:
                request.statement = request.json()["statement"]
            except (ValueError, KeyError, TypeError):
                return Reply.of({"code": 400, "message": "no statement"}, 400)
        for kind, pattern in _STATEMENTS:
            match = pattern.fullmatch(request.statement or "")
            if match:
                return Reply.of(getattr(self, "_rows_" + kind)(match))
        return Reply.of({"code": 400, "message": "syntax error in statement"}, 400)

    def _rows_model_nested(self, match):
        model_id = self.models.get(_unquote_literal(match[1]))
        if model_id is None:
            return {"rows": []}
        return {"rows": [{"fields": {"field": [{"name": "Resource ID", "value": model_id}]}}]}

    def _rows_model_flat(self, match):
        model_id = self.models.get(_unquote_literal(match[1]))
        return {"rows": [] if model_id is None else [{"fields": [{"value": model_id}]}]}

    def _rows_definitions(self, match):
        model_id, pattern = _unquote_literal(match[2]), _unquote_literal(match[3])
        rows = []
        for obj in self.objects.values():
            if obj.parent == model_id and like(pattern, obj.description):
                fields = [{"name": "Resource ID", "value": obj.id}]
                if match["more"]:
                    fields += [{"name": "Name", "value": obj.name}, {"name": "Description", "value": obj.description}]
                rows.append({"fields": {"field": fields}})
        return {"rows": rows}

    def _rows_values(self, match):
        obj = self.objects.get(_unquote_literal(match[1]))
        rows = []
        for value in obj.values if obj else []:
            rows.append({"fields": {"field": [
                {"name": "Resource ID", "value": value["id"]},
                {"name": "Description", "value": value["description"]},
                {"name": "TQS-Metric-Shared:Breach Status", "value": "Green"},
                {"name": "TQS-MetricVal:Value", "value": value["value"]},
            ]}})
        return {"rows": rows}

    def _create(self, request):
        try:
            payload = request.json()
            kind, parent = payload["typeDefinitionId"], str(payload["primaryParentId"])
        except (ValueError, KeyError, TypeError):
            return Reply.of({"code": 400, "message": "invalid payload"}, 400)
        if kind == "Metric" and parent in self.models.values():
            obj = MetricObject(str(next(self._ids)), payload["name"], payload["description"], parent, payload)
            self.objects[obj.id] = obj
            return Reply.of({"id": obj.id, "name": obj.name}, 201)
        if kind == "MetricValue" and parent in self.objects:
            value = payload["fields"]["field"][-1]["value"]
            entry = {"id": str(next(self._ids)), "description": payload["description"], "value": value,
                     "payload": payload}
            self.objects[parent].values.append(entry)
            return Reply.of({"id": entry["id"]}, 201)
        return Reply.of({"code": 400, "message": "unknown parent " + parent}, 400)

    def _delete(self, content_id):
        if self.objects.pop(content_id, None) is None:
            return Reply.of({"code": 404, "message": "not found"}, 404)
        return Reply(204)


class TokenService:
    """The cloud identity service: API key in, access token out."""

    def __init__(self, console_token):
        self.apikeys = {CLOUD_APIKEY: console_token}
        self.requests = []
        self.intercept = None
        self.lock = threading.Lock()

    def answer(self, request):
        with self.lock:
            self.requests.append(request)
            if self.intercept is not None:
                reply = self.intercept(request)
                if reply is not None:
                    return reply
            form = urllib.parse.parse_qs(request.body.decode(), keep_blank_values=True)
            apikey = form.get("apikey", [None])[0]
            if request.path != "/identity/token" or form.get("grant_type") != [GRANT_TYPE]:
                return Reply.of({"errorCode": "BXNIM0109E", "errorMessage": "Property missing or empty"}, 400)
            if apikey not in self.apikeys:
                return Reply.of({"errorCode": "BXNIM0415E", "errorMessage": "Provided API key could not be found."},
                                400)
            return Reply.of({"access_token": self.apikeys[apikey], "token_type": "Bearer", "expires_in": 3600})


def _handler(state):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # headers and body go out as two writes: no delayed-ACK stall

        def log_message(self, *args):
            pass

        def _serve(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            path, _, query = self.path.partition("?")
            statement = None
            if query.startswith("q="):
                statement = urllib.parse.unquote(query[2:])
            request = Request(self.command, path, query, list(self.headers.items()), body, statement,
                              self.client_address[1])
            reply = state.answer(request)
            if reply.hold:
                state.holding.set()
                state.released.wait(60)
            if reply.close or reply.hold:
                self.close_connection = True
                return
            self.send_response(reply.status)
            self.send_header("Content-Type", reply.content_type)
            self.send_header("Content-Length", str(len(reply.body)))
            self.end_headers()
            self.wfile.write(reply.body)

        do_GET = do_POST = do_DELETE = _serve

    return Handler


class _QuietServer(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that gave up on its request (an interrupted test) is not the console's fault;
        # anything else is a fault of this fake and is printed.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            super().handle_error(request, client_address)


class Server:
    def __init__(self, state, tls=None):
        self.httpd = _QuietServer(("127.0.0.1", 0), _handler(state))
        if tls is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def make_certificate(folder, host="127.0.0.1"):
    """A self-signed certificate for host (a P-256 key: quick to make and to handshake)."""
    cert, key = folder / f"console-cert-{host}.pem", folder / f"console-key-{host}.pem"
    name = ("IP:" if host[0].isdigit() else "DNS:") + host
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=" + host,
         "-addext", "subjectAltName=" + name],
        check=True, capture_output=True)
    return str(cert), str(key)


class FakeConsole(ConsoleState):
    """The console over HTTPS on loopback. `url` is a cloud console, `orrin_url` the same console
    reached as an on-premises deployment (the word is in its path), `orrin_host` its authorisation
    endpoint's host and port."""

    def __init__(self, tls):
        super().__init__()
        self.server = Server(self, tls)
        self.url = f"https://127.0.0.1:{self.server.port}"
        self.url_with_user = f"https://ops:{URL_PASSWORD}@127.0.0.1:{self.server.port}"
        self.orrin_url = self.url + "/orrin"
        self.orrin_host = f"127.0.0.1:{self.server.port}"

    def close(self):
        self.released.set()
        self.server.close()


class FakeTokenService(TokenService):
    def __init__(self, console_token, tls=None):
        super().__init__(console_token)
        self.server = Server(self, tls)
        scheme = "https" if tls else "http"
        self.url = f"{scheme}://127.0.0.1:{self.server.port}/identity/token"

    def close(self):
        self.server.close()


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory):
    return make_certificate(tmp_path_factory.mktemp("console-tls"))


@pytest.fixture(scope="session")
def other_host_tls_files(tmp_path_factory):
    """A certificate for a host name other than the console's address."""
    return make_certificate(tmp_path_factory.mktemp("other-tls"), "console.other.example")


@pytest.fixture
def console(tls_files):
    server = FakeConsole(tls_files)
    yield server
    server.close()


@pytest.fixture
def token_service(console, monkeypatch):
    """The cloud token service; the URL mapping points every console at it."""
    service = FakeTokenService(console.token)
    monkeypatch.setenv("VELORA_IAM_URL", service.url)
    yield service
    service.close()
