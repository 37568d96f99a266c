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
  (an email.message.Message: case-insensitive get) and body bytes.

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

Helpers: free_port(), port_is_listening(port), openai_models(ids),
ollama_tags(names), sse_pieces(texts), engine_entry(mock, id, **fields),
wait_until(predicate, timeout).
"""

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

class Recorded:
    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body

    def __repr__(self):
        return "Recorded(%s %s)" % (self.method, self.path)


class Route:
    """What one path answers. Events: `held` is set while a stream waits for
    release(); `client_closed` once the caller hung up during an answer;
    `done` after the answer was sent completely."""

    def __init__(self, status=200, headers=None, body=b"", delay_head=0.0, delay_body=0.0,
                 pieces=None, pause=0.0, hold_after=None, content_type="application/json"):
        self.status = status
        self.headers = dict(headers or {})
        self.headers.setdefault("Content-Type", content_type)
        self.body = body.encode() if isinstance(body, str) else body
        self.delay_head = delay_head
        self.delay_body = delay_body
        self.pieces = pieces          # None: a plain body with Content-Length
        self.pause = pause            # seconds between pieces
        self.hold_after = hold_after  # pieces sent before waiting for release()
        self.held = threading.Event()
        self.released = threading.Event()
        self.client_closed = threading.Event()
        self.done = threading.Event()

    def release(self):
        self.released.set()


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
        mock._record(Recorded(self.command, self.path, self.headers, body))
        route = mock.routes.get(path)
        if route is None:
            route = Route(status=404, body=b'{"error":"not found"}')
        try:
            self._answer(route)
            route.done.set()
        except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError):
            if not mock.closing.is_set():
                route.client_closed.set()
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
            return
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        self._wait(route.delay_body, route)
        for i, piece in enumerate(route.pieces):
            if route.hold_after is not None and i == route.hold_after:
                route.held.set()
                while not route.released.wait(0.02):
                    if self.server.mock.closing.is_set():
                        raise ConnectionAbortedError()
                    if _peer_closed(self.connection):
                        route.client_closed.set()
                        raise BrokenPipeError()
            elif i > 0 and route.pause:
                self._wait(route.pause, route)
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()
        # A caller that hangs up right after the last piece still counts.
        self.close_connection = True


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
    def __init__(self, port=0):
        """port 0 picks a free one; a fixed port raises OSError when busy."""
        self.closing = threading.Event()
        self.routes = {}
        self.requests = []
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
        with self._lock:
            self.requests.append(rec)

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
