"""Test toolkit for black-box tests of the built harness (standard library only).

Environment: QUVA_HARNESS is the path of the native quva-connect; tests skip
when it is unset.

MockEngine -- an HTTP server on 127.0.0.1 (free port) that plays an engine:

    with MockEngine() as eng:
        eng.route("/v1/models", body=openai_models(["m1", "m2"]))
        eng.route("/api/tags", status=404)
        eng.route("/slow", body=b"{}", delay_head=2.0)       # headers late
        eng.route("/late", body=b"{}", delay_body=2.0)        # body late
        r = eng.stream("/v1/chat/completions", sse_pieces(["Hel", "lo"]),
                       hold_after=1)                          # 1 piece, then wait
        ...  r.held.wait(10); ...check first piece...; r.release()
        r.client_closed.wait(10)                              # caller hung up
        eng.requests                                          # [Recorded]
        eng.url  -> "http://127.0.0.1:PORT";  eng.port

  Unrouted paths answer 404. A route matches on the path without the query,
  for any method. Recorded requests carry method, path (with query), headers
  (an email.message.Message: case-insensitive get) and body bytes. A route
  with answer=f answers each request with the Route f(recorded) gives; a
  route's label makes the engine count what became of its answers
  (eng.counts; see Route).

EngineChild(script, args...) -- a MockEngine in a child process (the script
run with args, which sets up its engine and calls serve_in_child(engine)),
for tests whose own threads are too busy to answer promptly: .url, .port,
.counts(), .close().

Harness -- the harness as a process, in an isolated environment (own temp
folder with QUVA_LOCAL_CONFIG, HOME, XDG_CONFIG_HOME, LOCALAPPDATA, APPDATA;
PATH only an empty temp folder unless given; no proxy variables):

    with Harness(args=["--port", "0"], engines={"engines": [...]}) as h:
        h.port, h.token
        status, headers, body = h.get("/api/status")          # token sent
        h.post("/api/scan", b"{}", token=None)                # no token
        h.request("OPTIONS", "/api/chat", token=None)
        h.wait_log(r"regex")                                  # a stderr line
    "--no-browser" and "--relay-url=" are added unless given (pass
    default_args=False to give the whole command line yourself).

run_scan_only(engines=..., args=...) -> (exit code, stdout bytes, stderr text).

StreamClient(port, token, body) -- a raw POST /api/chat that decodes a chunked
reply as it arrives: read_head(), read_until(predicate), read_all().

RelayPeer() -- tests/integration/relay_peer.mjs (Node, "ws") as a relay on
127.0.0.1: .port, command(), send(), wait_connection(), wait_message(),
reply_to(); relay_harness(url, code) starts a Harness linked to it, which
also notes when each log line came (matching(), wait_count()).
require_node() skips without node or ws; hello(code) is the harness's
greeting; compact(obj) is JSON as the harness writes it.

Helpers: free_port(), port_is_listening(port), openai_models(ids),
ollama_tags(names), sse_pieces(texts), engine_entry(mock, id, **fields),
wait_until(predicate, timeout).
"""

import collections
import email.message
import http.client
import http.server
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HARNESS = os.environ.get("QUVA_HARNESS", "")
# The build's version string, handed over by ctest from the build settings.
VERSION = os.environ.get("QUVA_VERSION", "")
BUILTIN_PORTS = {"ollama": 11434, "openai-8080": 8080, "openai-8081": 8081,
                 "lmstudio": 1234, "vllm": 8000}
START_TIMEOUT = 30.0


def require_harness(test_case=None):
    """Skips the calling test (or module) when QUVA_HARNESS is not set."""
    if not HARNESS or not os.path.exists(HARNESS):
        raise unittest.SkipTest("QUVA_HARNESS does not name the built harness")
    if not VERSION:
        raise RuntimeError("QUVA_VERSION is not set: run the test through ctest")


def private_network():
    """Re-runs the calling test script in a network namespace of its own (with
    only a loopback interface up), so that tests which bind the built-in
    engine ports, or expect them to be down, see neither the engines of this
    machine nor the harnesses of tests running beside them. Returns without
    doing anything where namespaces cannot be made (not root, no `unshare`)."""
    import sys
    if os.environ.get("QUVA_PRIVATE_NET") or not shutil.which("unshare") or not shutil.which("ip"):
        return
    probe = subprocess.run(["unshare", "-n", "sh", "-c", "ip link set lo up"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        print("# note: no private network namespace; built-in ports are shared with the machine")
        return
    env = dict(os.environ, QUVA_PRIVATE_NET="1")
    rc = subprocess.call(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                          sys.executable, *sys.argv], env=env)
    sys.exit(rc)


def wait_until(predicate, timeout=10.0, interval=0.02):
    """Polls until predicate() is truthy; returns its value or None."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            return None
        time.sleep(interval)


def free_port():
    """A port that was free a moment ago (bind to 0, close)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_is_listening(port, host="127.0.0.1"):
    """True when something accepts TCP connections on the port."""
    try:
        with socket.create_connection((host, port), timeout=1.0):
            return True
    except OSError:
        return False


def openai_models(ids):
    return json.dumps({"object": "list",
                       "data": [{"id": i, "object": "model"} for i in ids]}).encode()


def ollama_tags(names):
    return json.dumps({"models": [{"name": n, "model": n} for n in names]}).encode()


def sse_pieces(texts, done=True):
    """Server-Sent Events chunks of an OpenAI-style streamed chat answer."""
    out = [("data: " + json.dumps({"choices": [{"index": 0, "delta": {"content": t}}]})
            + "\n\n").encode() for t in texts]
    if done:
        out.append(b"data: [DONE]\n\n")
    return out


def engine_entry(mock, engine_id, path="/v1", **fields):
    """An engines.json entry for a MockEngine."""
    entry = {"id": engine_id, "base_url": mock.url + path}
    entry.update(fields)
    return entry


# ---------------------------------------------------------------- MockEngine


def close_child(proc):
    """Ends a helper process that stops when its standard input closes: closes
    that, waits for it (killing it after 10 s) and closes its output."""
    try:
        proc.stdin.close()
    except OSError:
        pass
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(10)
    proc.stdout.close()

class Recorded:
    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body

    def __repr__(self):
        return "Recorded(%s %s)" % (self.method, self.path)


class Route:
    """What one path answers. Events: `held` is set while a stream waits for
    release(); `client_closed` once the caller hung up during an answer;
    `done` after the answer was sent completely.

    answer: a function of the Recorded request giving the Route to answer it
        with, for replies that depend on what was asked (the other fields
        are then unused).
    hold_after: pieces sent before waiting for release(); may equal the
        number of pieces (all sent, the end held back).
    hold_limit: seconds a hold lasts at most; past it the stream is left
        without its last chunk and the connection closed, as a broken engine.
    cut: after the pieces, the connection is shut down without the last
        chunk (an engine gone mid-stream).
    close: the connection is closed after the answer.
    label: the engine counts what happened to this answer under this name
        (see MockEngine.counts): `label` once sent completely (or cut),
        `label_held`, `label_released` (the caller hung up during the hold),
        `label_expired` (hold_limit ran out), `label_caller_gone` (the
        caller hung up at any other point)."""

    def __init__(self, status=200, headers=None, body=b"", delay_head=0.0, delay_body=0.0,
                 pieces=None, pause=0.0, hold_after=None, content_type="application/json",
                 answer=None, hold_limit=None, cut=False, close=False, label=None):
        self.status = status
        self.headers = dict(headers or {})
        self.headers.setdefault("Content-Type", content_type)
        self.body = body.encode() if isinstance(body, str) else body
        self.delay_head = delay_head
        self.delay_body = delay_body
        self.pieces = pieces          # None: a plain body with Content-Length
        self.pause = pause            # seconds between pieces
        self.hold_after = hold_after  # pieces sent before waiting for release()
        self.answer = answer
        self.hold_limit = hold_limit
        self.cut = cut
        self.close = close
        self.label = label
        self.held = threading.Event()
        self.released = threading.Event()
        self.client_closed = threading.Event()
        self.done = threading.Event()

    def release(self):
        self.released.set()


class _CallerGone(BrokenPipeError):
    """The caller hung up while a stream was held (already counted)."""


class _HoldExpired(Exception):
    """A hold ran past its limit: the stream ends broken."""


def _peer_closed(sock):
    """True when the peer has closed its end (readable with no data)."""
    try:
        readable, _, _ = select.select([sock], [], [], 0)
        if not readable:
            return False
        return sock.recv(1, socket.MSG_PEEK) == b""
    except OSError:
        return True


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        mock = self.server.mock
        path = self.path.split("?", 1)[0]
        request = Recorded(self.command, self.path, self.headers, body)
        mock._record(request)
        route = mock.routes.get(path)
        if route is None:
            route = Route(status=404, body=b'{"error":"not found"}')
        elif route.answer is not None:
            route = route.answer(request)
        if route.close:
            self.close_connection = True
        try:
            self._answer(route)
            route.done.set()
        except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError) as e:
            if not mock.closing.is_set():
                route.client_closed.set()
                if route.label and not isinstance(e, _CallerGone):
                    mock.count(route.label + "_caller_gone")
            self.close_connection = True
        except _HoldExpired:
            mock.count(route.label + "_expired" if route.label else "hold_expired")
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_OPTIONS = do_PATCH = _serve

    def do_HEAD(self):
        self._serve()

    def _wait(self, seconds, route):
        """Sleeps, noticing a caller that hangs up meanwhile."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.server.mock.closing.is_set():
                raise ConnectionAbortedError()
            if _peer_closed(self.connection):
                route.client_closed.set()
                raise BrokenPipeError()
            time.sleep(min(0.02, max(0.0, end - time.monotonic())))

    def _hold(self, route):
        """Waits for release(), for the caller to hang up, or for the hold's
        time limit."""
        mock = self.server.mock
        route.held.set()
        if route.label:
            mock.count(route.label + "_held")
        end = None if route.hold_limit is None else time.monotonic() + route.hold_limit
        while not route.released.wait(0.02):
            if mock.closing.is_set():
                raise ConnectionAbortedError()
            if _peer_closed(self.connection):
                route.client_closed.set()
                if route.label:
                    mock.count(route.label + "_released")
                raise _CallerGone()
            if end is not None and time.monotonic() >= end:
                raise _HoldExpired()

    def _answer(self, route):
        self._wait(route.delay_head, route)
        self.send_response(route.status)
        for name, value in route.headers.items():
            self.send_header(name, value)
        if route.pieces is None:
            self.send_header("Content-Length", str(len(route.body)))
            self.end_headers()
            self.wfile.flush()
            self._wait(route.delay_body, route)
            if self.command != "HEAD":
                self.wfile.write(route.body)
            self.wfile.flush()
            self._counted(route)
            return
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        self._wait(route.delay_body, route)
        for i, piece in enumerate(route.pieces):
            if route.hold_after is not None and i == route.hold_after:
                self._hold(route)
            elif i > 0 and route.pause:
                self._wait(route.pause, route)
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()
        if route.hold_after is not None and route.hold_after == len(route.pieces):
            self._hold(route)
        # A caller that hangs up right after the last piece still counts.
        self.close_connection = True
        if route.cut:
            self.connection.shutdown(socket.SHUT_RDWR)
            self._counted(route)
            return
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()
        self._counted(route)

    def _counted(self, route):
        if route.label:
            self.server.mock.count(route.label)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False
    # The default backlog of 5 overflows when many chats scan at once; the
    # kernel then drops connection attempts and retries them a second later,
    # past the harness's probe time limit, and a running engine looks down.
    request_queue_size = 256

    def handle_error(self, request, client_address):
        # A caller that hangs up mid-request (a probe past its time limit) is
        # an expected event here, not a failure worth a traceback.
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)


class MockEngine:
    def __init__(self, port=0, record=True):
        """port 0 picks a free one; a fixed port raises OSError when busy.
        record=False keeps no requests (a long run would pile them up)."""
        self.closing = threading.Event()
        self.routes = {}
        self.requests = []
        self.counts = collections.Counter()  # see Route's label
        self._record_requests = record
        self._lock = threading.Lock()
        self._server = _Server(("127.0.0.1", port), _Handler)
        self._server.mock = self
        self.port = self._server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def route(self, path, **kw):
        """Sets what `path` answers (see Route); returns the Route."""
        r = Route(**kw)
        self.routes[path] = r
        return r

    def stream(self, path, pieces, status=200, content_type="text/event-stream", **kw):
        """A chunked answer sent piece by piece, each flushed."""
        return self.route(path, pieces=list(pieces), status=status,
                          content_type=content_type, **kw)

    def _record(self, rec):
        if not self._record_requests:
            return
        with self._lock:
            self.requests.append(rec)

    def count(self, name):
        with self._lock:
            self.counts[name] += 1

    def counts_now(self):
        with self._lock:
            return collections.Counter(self.counts)

    def requests_for(self, path):
        with self._lock:
            return [r for r in self.requests if r.path.split("?", 1)[0] == path]

    def close(self):
        self.closing.set()
        for r in self.routes.values():
            r.release()
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# The mock engine in a process of its own, so that it answers promptly however
# busy the test's own threads are. The child is the test script itself, run
# with an argument that makes it call serve_in_child() with its engine.

def serve_in_child(mock):
    """Serves `mock` for the parent EngineChild until the parent closes our
    standard input; never returns. GET /counts answers the engine's counts."""
    mock.route("/counts", answer=lambda request: Route(body=json.dumps(mock.counts_now()).encode()))
    print("port %d" % mock.port, flush=True)
    sys.stdin.read()
    os._exit(0)


class EngineChild:
    """A mock engine served by `script` (run with `args`) in a child process
    that calls serve_in_child(): its port, url and counts()."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(script), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("port "):
            self.close()
            raise AssertionError("the engine process did not start: %r" % line)
        self.port = int(line.split()[1])
        self.url = "http://127.0.0.1:%d" % self.port

    def counts(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request("GET", "/counts")
            return collections.Counter(json.loads(conn.getresponse().read()))
        finally:
            conn.close()

    def close(self):
        close_child(self.proc)


# ------------------------------------------------------------------- Harness

def _write_engines(path, engines):
    if engines is None:
        return
    if isinstance(engines, (dict, list)):
        data = json.dumps(engines).encode()
    elif isinstance(engines, str):
        data = engines.encode()
    else:
        data = engines
    with open(path, "wb") as f:
        f.write(data)


class IsolatedEnv:
    """A temp folder and an environment that points every settings place into
    it. `engines` (dict, str or bytes) is written to the engines.json that
    QUVA_LOCAL_CONFIG names; None leaves it absent."""

    def __init__(self, engines=None, env=None, path=None):
        self.dir = tempfile.mkdtemp(prefix="quva-it-")
        self.config = os.path.join(self.dir, "engines.json")
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        for sub in ("home", "xdg", "local", "roaming"):
            os.makedirs(os.path.join(self.dir, sub))
        _write_engines(self.config, engines)
        self.env = {
            "PATH": self.bin if path is None else path,
            "HOME": os.path.join(self.dir, "home"),
            "XDG_CONFIG_HOME": os.path.join(self.dir, "xdg"),
            "LOCALAPPDATA": os.path.join(self.dir, "local"),
            "APPDATA": os.path.join(self.dir, "roaming"),
            "QUVA_LOCAL_CONFIG": self.config,
            "TMPDIR": self.dir,
            "LANG": "C.UTF-8",
        }
        # A sanitizer build of the harness takes its settings (where reports
        # go, whether to stop at the first) from the test run.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        if env:
            for k, v in env.items():
                if v is None:
                    self.env.pop(k, None)
                else:
                    self.env[k] = v

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def run_scan_only(engines=None, args=(), env=None, path=None, timeout=60):
    """Runs `quva-connect --scan-only` (plus args); (exit code, stdout, stderr)."""
    require_harness()
    iso = IsolatedEnv(engines, env, path)
    try:
        p = subprocess.run([HARNESS, "--scan-only", *args], env=iso.env, cwd=iso.dir,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")
    finally:
        iso.cleanup()


LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
UI_LINE = re.compile(r"Local UI fallback: http://127\.0\.0\.1:(\d+)/")


class Harness:
    def __init__(self, args=(), engines=None, env=None, path=None, default_args=True,
                 wait_ready=True):
        require_harness()
        self.iso = IsolatedEnv(engines, env, path)
        args = list(args)
        if default_args:
            if not any(a.lstrip("-").startswith("no-browser") for a in args):
                args.append("--no-browser")
            if not any(a.lstrip("-").startswith("relay-url") for a in args):
                args.append("--relay-url=")
        self.args = args
        self.lines = []
        self._cond = threading.Condition()
        self.port = None
        self.token = None
        self.proc = subprocess.Popen([HARNESS, *args], env=self.iso.env, cwd=self.iso.dir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        if wait_ready:
            try:
                self.ready()
            except BaseException:
                self.stop()
                raise

    @property
    def config_path(self):
        return self.iso.config

    def write_engines(self, engines):
        """Replaces engines.json (the harness reads it on every scan)."""
        _write_engines(self.iso.config, engines)

    def _read_stderr(self):
        for raw in self.proc.stderr:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_log(self, pattern, timeout=START_TIMEOUT):
        """Waits for a stderr line matching `pattern`; gives the match."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self._cond:
            seen = 0
            while True:
                for line in self.lines[seen:]:
                    m = rx.search(line)
                    if m:
                        return m
                seen = len(self.lines)
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError("no log line matching %r; log:\n%s"
                                         % (pattern, "\n".join(self.lines)))
                self._cond.wait(min(left, 0.2))

    def wait_exit(self, timeout=START_TIMEOUT):
        rc = self.proc.wait(timeout)
        self._reader.join(timeout)
        return rc

    def ready(self):
        """Learns the port from the log and the token from the console page."""
        self.port = int(self.wait_log(UI_LINE.pattern).group(1))
        status, _, body = self.request("GET", "/", token=None)
        if status != 200:
            raise AssertionError("console page answered %d" % status)
        m = re.search(rb'<meta[^>]*name="quva-token"[^>]*content="([0-9a-f]*)"', body) or \
            re.search(rb'<meta[^>]*content="([0-9a-f]*)"[^>]*name="quva-token"', body)
        if not m:
            raise AssertionError("no quva-token in the console page")
        self.token = m.group(1).decode()
        return self

    def connection(self, timeout=30):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, token=True, timeout=30):
        """One request on a fresh connection; (status, headers, body bytes).
        token=True sends the console token, a string sends that, None none."""
        hdrs = dict(headers or {})
        if token is True:
            hdrs["X-QUVA-Token"] = self.token
        elif token is not None:
            hdrs["X-QUVA-Token"] = token
        conn = self.connection(timeout)
        try:
            conn.request(method, path, body=body, headers=hdrs)
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, resp.headers, data
        finally:
            conn.close()

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body=b"", **kw):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            kw.setdefault("headers", {})["Content-Type"] = "application/json"
        return self.request("POST", path, body=body, **kw)

    def status(self):
        """GET /api/status, decoded; asserts 200."""
        code, _, body = self.get("/api/status")
        if code != 200:
            raise AssertionError("status answered %d: %r" % (code, body))
        return json.loads(body)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self._reader.join(5)
        if self.proc.stderr:
            self.proc.stderr.close()
        self.iso.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# ------------------------------------------------------------- chat client

class StreamClient:
    """A raw HTTP/1.1 client that decodes a chunked reply as it arrives, so a
    test can look at the first pieces before the engine sent the rest."""

    def __init__(self, port, token, body, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        head = ("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-QUVA-Token: %s\r\n"
                "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                % (port, token, len(body))).encode()
        self.sock.sendall(head + body)
        self.raw = b""
        self.status = None
        self.headers = {}
        self.body = b""
        self.ended = False
        self._chunked = False

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.raw += data

    def read_head(self):
        while b"\r\n\r\n" not in self.raw:
            self._fill()
        head, self.raw = self.raw.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        self._chunked = self.headers.get("transfer-encoding", "").lower() == "chunked"
        return self

    def _decode(self):
        while self._chunked and not self.ended:
            line_end = self.raw.find(b"\r\n")
            if line_end < 0:
                return
            size = int(self.raw[:line_end], 16)
            if size == 0:
                if self.raw.find(b"\r\n\r\n", line_end) < 0 and not self.raw.endswith(b"0\r\n\r\n"):
                    return
                self.ended = True
                return
            if len(self.raw) < line_end + 2 + size + 2:
                return
            self.body += self.raw[line_end + 2:line_end + 2 + size]
            self.raw = self.raw[line_end + 2 + size + 2:]

    def read_until(self, predicate):
        """Reads until predicate(body so far) holds or the body ends."""
        if self.status is None:
            self.read_head()
        if not self._chunked:
            return self.read_all()  # an error reply with a length: all of it at once
        self._decode()
        while not predicate(self.body) and not self.ended:
            self._fill()
            self._decode()
        return self.body

    def read_all(self):
        if self.status is None:
            self.read_head()
        if not self._chunked:
            length = int(self.headers.get("content-length", "0"))
            while len(self.raw) < length:
                self._fill()
            self.body = self.raw[:length]
            self.ended = True
            return self.body
        return self.read_until(lambda b: False)

    def close(self):
        self.sock.close()


# ------------------------------------------------------------- relay peer
#
# relay_peer.mjs (beside this file) is a relay of our own on 127.0.0.1, run by
# Node with the npm package "ws" from tests/node_modules.

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "relay_peer.mjs")


def require_node():
    if not shutil.which("node"):
        raise unittest.SkipTest("node is not installed")
    if not os.path.isdir(os.path.join(HERE, "..", "node_modules", "ws")):
        raise unittest.SkipTest("the npm package ws is not installed in tests/node_modules")


def compact(obj):
    """JSON as the harness writes it: compact, keys ascending, <>& escaped."""
    text = json.dumps(obj, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def hello(code):
    return '{"code":"%s","role":"engine","type":"hello","version":"%s"}' % (code, VERSION)


class RelayPeer:
    """relay_peer.mjs as a process: commands in, events out (each event gets
    the monotonic time "t" at which it was read). `listener`, when set, is
    handed every event as it is read; keep_messages=False keeps only the
    other events (a long run would pile the messages up)."""

    listener = None

    def __init__(self, cert=None, key=None, keep_messages=True):
        self.keep_messages = keep_messages
        args = ["node", PEER]
        if cert:
            args += ["--cert", cert, "--key", key]
        self.events = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.port = self.wait(lambda e: e["event"] == "listening")["port"]

    def _read(self):
        for raw in self.proc.stdout:
            try:
                ev = json.loads(raw)
            except ValueError:
                continue
            if self.listener is not None:
                self.listener(ev)
            if not self.keep_messages and ev.get("event") == "message":
                continue
            ev["t"] = time.monotonic()
            with self._cond:
                self.events.append(ev)
                self._cond.notify_all()

    def command(self, **cmd):
        self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
        self.proc.stdin.flush()

    def send(self, text, conn=None, **extra):
        if conn is not None:
            extra["id"] = conn
        self.command(send=text, **extra)

    def mark(self):
        """A position in the event list, for waits that only look later."""
        with self._cond:
            return len(self.events)

    def wait(self, pred, timeout=30.0, since=0):
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                for ev in self.events[since:]:
                    if pred(ev):
                        return ev
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("no such peer event; events:\n%s" % "\n".join(
                        json.dumps(e)[:300] for e in self.events))
                self._cond.wait(min(left, 0.2))

    def wait_connection(self, timeout=30.0, since=0):
        return self.wait(lambda e: e["event"] == "connection", timeout, since)

    def wait_message(self, conn, pred=lambda d: True, timeout=30.0, since=0):
        return self.wait(lambda e: e["event"] == "message" and e["id"] == conn and pred(e["data"]),
                         timeout, since)

    def reply_to(self, conn, request_id, timeout=30.0, since=0):
        """The data of the first message from the harness whose "id" is request_id."""
        def match(data):
            try:
                return json.loads(data).get("id") == request_id
            except ValueError:
                return False
        return self.wait_message(conn, match, timeout, since)["data"]

    def messages(self, conn, since=0):
        with self._cond:
            return [e["data"] for e in self.events[since:]
                    if e["event"] == "message" and e["id"] == conn]

    def close(self):
        close_child(self.proc)


class RelayHarness(Harness):
    """A harness that also notes when each log line arrived."""

    def _read_stderr(self):
        self.times = []
        for raw in self.proc.stderr:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.times.append(time.monotonic())
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def matching(self, pattern):
        rx = re.compile(pattern)
        with self._cond:
            return [(t, line) for t, line in zip(self.times, self.lines) if rx.search(line)]

    def wait_count(self, pattern, count, timeout=60.0):
        """Waits until `count` log lines match; gives them with their times."""
        got = wait_until(lambda: len(self.matching(pattern)) >= count and self.matching(pattern),
                         timeout, 0.05)
        if not got:
            raise AssertionError("fewer than %d lines matching %r; log:\n%s"
                                 % (count, pattern, "\n".join(self.lines)))
        return got


def relay_harness(url, code=None, engines=None, env=None):
    args = ["--port", "0", "--relay-url", url]
    if code is not None:
        args += ["--relay-code", code]
    return RelayHarness(args=args, engines=engines if engines is not None else {"engines": []},
                        env=env)


# ------------------------------------------------------------ /proc readers

def threads_of(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def sockets_of(pid):
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                n += 1
        except OSError:
            pass
    return n


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)
