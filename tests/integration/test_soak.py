"""A bounded soak of the built harness: mixed console and relay traffic from a
few worker threads for a set time, then proof that the harness is healthy
(alive and serving, threads and sockets back to their level after the
warm-up, engine calls released, launched processes reaped, memory flat).

Traffic, chosen at random with a fixed seed:
  console  GET /api/status, GET /healthz, GET / (the page), POST /api/scan;
  chat     POST /api/chat to engines that answer a whole stream, answer 500
           with a JSON error, answer an HTML error page, stall after one piece
           (the client hangs up), cut the stream after some pieces, or refuse
           connections (declared on a closed port);
  launch   POST /api/launch of a declared engine whose command is a tiny
           script, of unknown ids, of a stopped engine without a command, and
           with bad bodies;
  relay    ping, models and chat messages from a relay peer, which now and
           then drops the connection; the harness must redial and go on.
Every reply is checked against what the harness must answer; the test fails
listing the first wrong replies, and prints a one-line summary either way.
A reply that saw a running engine as down because its probe ran past the
time limit (a machine under heavy load) is counted apart as a late probe and
allowed up to 1% of all replies. The seed fixes each thread's sequence of
requests; their timing, and so their interleaving, still varies.

The mock engines run in a Python process of their own (this file, started
with --engine-process), so that they answer probes promptly however busy the
test's own threads are.

Environment:
  QUVA_HARNESS        the native quva-connect to soak (the test skips without it)
  QUVA_SOAK_SECONDS   seconds of traffic (default 600); any short value such
                      as 20 gives a quick run
  QUVA_SOAK_SEED      the seed of the traffic mix (default: a new one, printed
                      at the start so that a failing run can be replayed)
  QUVA_SOAK_WORKERS   number of console worker threads (default 6)
  QUVA_SANITIZE       set when the harness is a sanitizer build: time limits
                      grow and the memory check is skipped; *SAN_OPTIONS are
                      passed on to the harness, and a sanitizer report on its
                      standard error fails the test
  NODE_PATH           where node finds the npm package "ws" for the relay peer

Replay a long soak:
  QUVA_HARNESS=build/native/quva-connect QUVA_SOAK_SECONDS=3600 \\
  QUVA_SOAK_SEED=12345 NODE_PATH=tests/node_modules \\
  python3 tests/integration/test_soak.py
"""

import collections
import json
import os
import random
import re
import stat
import sys
import threading
import time
import traceback
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quva_harness import (VERSION, EngineChild, Harness, MockEngine, RelayPeer,  # noqa: E402
                          Route, StreamClient, compact, free_port, hello, openai_models,
                          private_network, require_harness, require_node, rss_kib,
                          serve_in_child, sse_pieces, threads_of, wait_until)

SANITIZE = os.environ.get("QUVA_SANITIZE", "")
SOAK_SECONDS = float(os.environ.get("QUVA_SOAK_SECONDS", "600"))
WORKERS = int(os.environ.get("QUVA_SOAK_WORKERS", "6"))
# Sanitizer builds run several times slower; every wait grows with them.
SLOW = 4.0 if SANITIZE else 1.0
REPLY_TIMEOUT = 60.0 * SLOW
SETTLE_TIMEOUT = 60.0 * SLOW
RSS_MARGIN_KIB = 3 * 1024
# A machine under heavy load can hold up a probe past the harness's time
# limit; the engine then rightly shows as down for that one scan. Such
# replies are counted apart and allowed up to this share of all replies.
LATE_SHARE = 0.01
# What a sanitizer writes on standard error when it finds a fault and is not
# told to halt.
SANITIZER_REPORT = re.compile(r"(WARNING|ERROR): \w*Sanitizer|runtime error:")
CODE = "SOAK42"
API_KEY = "sk-soak-secret-key"
STATUS_KEYS = ["engines", "mode", "pair_code", "port", "portal", "relay_connected",
               "relay_url", "version", "warnings"]
ENGINE_KEYS = ["id", "name", "kind", "base_url", "port", "running", "models", "detail",
               "launchable", "launch_label"]


def json_line(obj):
    """A reply body as the harness writes it: compact JSON and a newline."""
    return (compact(obj) + "\n").encode()


NOT_RUNNING = json_line({"error": "selected engine is not running", "ok": False})


# ------------------------------------------------------- the engine process
#
# One mock engine plays every engine; the first path segment names which:
# /<kind>/v1/models and /<kind>/v1/chat/completions. A chat's last message
# says what to answer: its content split at "|" gives the pieces.

ENGINE_MODELS = {"full": ["soak-a", "soak-b"], "err500": ["e"], "html": ["h"],
                 "stall": ["s"], "cut": ["c"]}
ERR500_BODY = b'{"error":{"message":"engine overloaded","type":"server_error"}}'
HTML_BODY = b"<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>"
STALL_LIMIT = 300.0  # a held stream that nobody hangs up on ends here, as a fault


def chat_answer(kind, mock):
    """What the engine `kind` answers a chat; what happened is counted in
    the engine's counts."""
    def answer(request):
        try:
            body = json.loads(request.body)
            pieces = body["messages"][-1]["content"].split("|")
            streamed = body["stream"]
        except (ValueError, KeyError, IndexError, TypeError, AttributeError):
            mock.count("bad_chat_body")
            return Route(status=400, body=b'{"error":"bad chat body"}', close=True)
        stream = {"content_type": "text/event-stream", "close": True}
        if kind == "full":
            if request.headers.get("Authorization") != "Bearer " + API_KEY:
                mock.count("bad_auth")
            if not streamed:
                whole = {"choices": [{"index": 0, "message": {
                    "role": "assistant", "content": " ".join(pieces)}}]}
                return Route(body=json.dumps(whole).encode(), close=True, label="full_plain")
            return Route(pieces=sse_pieces(pieces), label="full_streamed", **stream)
        if kind == "err500":
            return Route(status=500, body=ERR500_BODY, close=True, label="err500")
        if kind == "html":
            return Route(status=502, body=HTML_BODY, content_type="text/html; charset=utf-8",
                         close=True, label="html")
        if kind == "stall":
            # One piece, then nothing until the caller hangs up.
            return Route(pieces=sse_pieces(pieces, done=False)[:1], hold_after=1,
                         hold_limit=STALL_LIMIT, label="stall", **stream)
        # Gone mid-stream: no terminating chunk.
        return Route(pieces=sse_pieces(pieces, done=False), cut=True, label="cut", **stream)
    return answer


def serve_engines():
    """The body of the engine process."""
    mock = MockEngine(record=False)
    for kind, models in ENGINE_MODELS.items():
        mock.route("/%s/v1/models" % kind, body=openai_models(models), label="probes")
        mock.route("/%s/v1/chat/completions" % kind, answer=chat_answer(kind, mock))
    serve_in_child(mock)


def engine_url(engines, kind):
    return "%s/%s/v1" % (engines.url, kind)


# ------------------------------------------------------ the harness process

def fds_of(pid):
    """(all descriptors, sockets among them)."""
    total = sockets = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        total += 1
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                sockets += 1
        except OSError:
            pass
    return total, sockets


def zombie_children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] == "Z" and int(fields[1]) == pid:
            found.append(int(entry))
    return found


class Resources:
    """Threads and descriptors of the harness, compared like with like."""

    def __init__(self, pid):
        self.threads = threads_of(pid)
        self.fds, self.sockets = fds_of(pid)

    def values(self):
        return (self.threads, self.fds, self.sockets)

    def within(self, limit):
        return all(a <= b for a, b in zip(self.values(), limit.values()))

    def __str__(self):
        return "threads %d, fds %d (sockets %d)" % self.values()


class MemorySampler:
    """VmRSS of the harness every second, with the time of each sample."""

    def __init__(self, pid):
        self.pid = pid
        self.samples = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped.is_set():
            try:
                self.samples.append((time.monotonic(), rss_kib(self.pid)))
            except (OSError, AssertionError):
                return
            self.stopped.wait(1.0)

    def peak(self, start, end):
        values = [kib for t, kib in self.samples if start <= t <= end]
        return max(values) if values else None

    def stop(self):
        self.stopped.set()
        self.thread.join(5)


# ------------------------------------------------------------ bookkeeping

class Late(str):
    """The reason of a reply that saw a running engine as down because its
    probe ran out of time (see LATE_SHARE)."""


class Tally:
    """Counts of replies by kind, the wrong ones with a reason, and the late
    ones (Late reasons)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = collections.Counter()
        self.failures = []
        self.late = []
        self.started = time.monotonic()

    def ok(self, kind):
        with self.lock:
            self.counts[kind] += 1

    def fail(self, kind, reason):
        with self.lock:
            self.counts[kind] += 1
            self.failures.append("%s at %.1f s: %s" % (kind, time.monotonic() - self.started, reason))

    def check(self, kind, reason):
        """reason None means the reply was right."""
        if isinstance(reason, Late):
            with self.lock:
                self.counts[kind] += 1
                self.late.append("%s at %.1f s: %s" % (kind, time.monotonic() - self.started, reason))
        elif reason:
            self.fail(kind, reason)
        else:
            self.ok(kind)


class Count:
    """A number that several threads add to."""

    def __init__(self):
        self.lock = threading.Lock()
        self.value = 0

    def add(self):
        with self.lock:
            self.value += 1


def surprise(e):
    """An exception as a reason, with where it came from (a time-out while
    connecting is not one while waiting for the head)."""
    frames = [f.name for f in traceback.extract_tb(e.__traceback__)[1:]]
    return "%s: %s (in %s)" % (type(e).__name__, e, " > ".join(frames[-4:]))


def short(data, n=160):
    return repr(data[:n]) + ("..." if len(data) > n else "")


class Gate:
    """Lets the traffic threads run, or holds them between operations while
    the harness is measured. `wait_idle()` returns once every thread holds."""

    def __init__(self, parties):
        self.cond = threading.Condition()
        self.open = False
        self.finished = False
        self.parties = parties
        self.waiting = 0

    def pass_(self):
        """Waits while closed; False once the traffic is over."""
        with self.cond:
            if not self.open and not self.finished:
                self.waiting += 1
                self.cond.notify_all()
                while not self.open and not self.finished:
                    self.cond.wait()
                self.waiting -= 1
            return not self.finished

    def set(self, open_, finished=False):
        with self.cond:
            self.open, self.finished = open_, finished
            self.cond.notify_all()

    def wait_idle(self, timeout):
        end = time.monotonic() + timeout
        with self.cond:
            while self.waiting < self.parties:
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True


# -------------------------------------------------------- console traffic

class ConsoleTraffic:
    """What one worker thread sends and how each reply is judged."""

    MIX = [  # (weight, kind)
        (8, "status"), (8, "healthz"), (6, "page"), (5, "scan"),
        (20, "chat-full"), (6, "chat-500"), (6, "chat-html"), (6, "chat-stall"),
        (8, "chat-cut"), (5, "chat-refused"),
        (3, "launch"), (2, "launch-unknown"), (2, "launch-bad"), (1, "launch-stopped"),
    ]
    WORDS = ["alpha", "beta <b>", "gamma & delta", "\u00e9t\u00e9", "eta", "theta", "x" * 200]

    def __init__(self, test, rng):
        self.t = test
        self.h = test.h
        self.rng = rng
        self.kinds = [k for _, k in self.MIX]
        self.weights = [w for w, _ in self.MIX]

    def one(self):
        kind = self.rng.choices(self.kinds, self.weights)[0]
        try:
            reason = getattr(self, kind.replace("-", "_"))()
        except Exception as e:  # noqa: BLE001 - every surprise is a wrong reply
            reason = surprise(e)
        self.t.tally.check(kind, reason)

    def request(self, method, path, body=None, token=True):
        return self.h.request(method, path, body=body, token=token, timeout=REPLY_TIMEOUT)

    # -- console routes

    def healthz(self):
        status, headers, body = self.request("GET", "/healthz", token=None)
        want = ('{"ok":true,"version":"%s"}' % VERSION).encode()
        if (status, body) != (200, want):
            return "status %d, body %s" % (status, short(body))
        return None

    def page(self):
        status, headers, body = self.request("GET", "/", token=None)
        if status != 200 or headers.get("Content-Type") != "text/html; charset=utf-8":
            return "status %d, type %r" % (status, headers.get("Content-Type"))
        if body != self.t.page:
            return "the page differs from the first one (%d bytes)" % len(body)
        return None

    def status(self):
        return self.check_status(*self.request("GET", "/api/status"))

    def scan(self):
        return self.check_status(*self.request("POST", "/api/scan", body=b'{"any":"thing"}'))

    def check_status(self, status, headers, body):
        if status != 200 or headers.get("Cache-Control") != "no-store":
            return "status %d, body %s" % (status, short(body))
        obj = json.loads(body)
        if list(obj) != STATUS_KEYS:
            return "keys %s" % list(obj)
        fixed = (obj["mode"], obj["pair_code"], obj["relay_url"], obj["version"], obj["port"])
        if fixed != ("local", CODE, self.t.relay_url, VERSION, self.h.port):
            return "fields %s" % (fixed,)
        return self.t.check_engines(obj["engines"], body)

    # -- chats

    def words(self):
        return [self.rng.choice(self.WORDS) for _ in range(self.rng.randint(1, 6))]

    def chat_body(self, engine_id, words):
        return {"engine_id": engine_id, "messages": [
            {"role": "system", "content": "soak"}, {"role": "user", "content": "|".join(words)}]}

    def stream(self, engine_id, words):
        return StreamClient(self.h.port, self.h.token, self.chat_body(engine_id, words),
                            timeout=REPLY_TIMEOUT)

    def scan_missed(self, c, body):
        """A 409 for an engine that runs: its probe in the chat's scan was late."""
        if c.status == 409 and body == NOT_RUNNING:
            return Late("the chat's scan found the engine down")
        return None

    def chat_full(self):
        words = self.words()
        c = self.stream("full", words)
        try:
            body = c.read_all()
            if self.scan_missed(c, body):
                return self.scan_missed(c, body)
            if c.status != 200 or c.headers.get("content-type") != "text/event-stream":
                return "status %s, type %r" % (c.status, c.headers.get("content-type"))
            if body != b"".join(sse_pieces(words)):
                return "body %s" % short(body)
            return None
        finally:
            c.close()

    def chat_error(self, engine_id, status, content_type, want):
        c = self.stream(engine_id, self.words())
        try:
            body = c.read_all()
            if status != 409 and self.scan_missed(c, body):
                return self.scan_missed(c, body)
            if (c.status, c.headers.get("content-type"), body) != (status, content_type, want):
                return "status %s, type %r, body %s" % (c.status, c.headers.get("content-type"),
                                                        short(body))
            return None
        finally:
            c.close()

    def chat_500(self):
        return self.chat_error("err500", 500, "application/json", ERR500_BODY)

    def chat_html(self):
        return self.chat_error("html", 502, "text/html; charset=utf-8", HTML_BODY)

    def chat_refused(self):
        return self.chat_error("refused", 409, "application/json", NOT_RUNNING)

    def chat_stall(self):
        words = self.words()
        c = self.stream("stall", words)
        try:
            first = sse_pieces(words, done=False)[0]
            if c.read_head().status != 200:  # a whole reply, not a stream
                body = c.read_all()
                return self.scan_missed(c, body) or "status %s, body %s" % (c.status, short(body))
            body = c.read_until(lambda b: len(b) >= len(first))
            if body != first:
                return "status %s, body %s" % (c.status, short(body))
            self.t.stalls_abandoned.add()
            # The reader gives up after a short while and hangs up.
            time.sleep(self.rng.uniform(0.0, 0.3))
            return None
        finally:
            c.close()

    def chat_cut(self):
        words = self.words()
        c = self.stream("cut", words)
        try:
            try:
                body = c.read_all()
            except EOFError:
                body = c.body  # closing without the last chunk is a fair way to say "cut"
            if self.scan_missed(c, body):
                return self.scan_missed(c, body)
            if c.status != 200 or body != b"".join(sse_pieces(words, done=False)):
                return "status %s, body %s" % (c.status, short(body))
            return None
        finally:
            c.close()

    # -- launches

    def launch_reply(self, body, status, want):
        got_status, headers, got = self.request("POST", "/api/launch", body=body)
        if got_status != status or headers.get("Content-Type") != "application/json":
            return "status %d, body %s" % (got_status, short(got))
        if isinstance(want, bytes):
            return None if got == want else "body %s" % short(got)
        return want(json.loads(got))

    def launch(self):
        def judge(obj):
            if list(obj) != ["engine", "message", "ok"] or obj["message"] != "launch requested" \
                    or obj["ok"] is not True or obj["engine"]["id"] != "boot" \
                    or not obj["engine"]["launchable"]:
                return "reply %s" % short(json.dumps(obj))
            self.t.launches.add()
            return None
        return self.launch_reply(b'{"id":"boot"}', 200, judge)

    def launch_stopped(self):
        def judge(obj):
            if list(obj) != ["engine", "error", "ok"] or obj["ok"] is not False or \
                    obj["error"] != "engine is not launchable from QUVA Connect; start it manually" or \
                    obj["engine"]["id"] != "refused":
                return "reply %s" % short(json.dumps(obj))
            return None
        return self.launch_reply(b'{"id":"refused"}', 409, judge)

    def launch_unknown(self):
        body = self.rng.choice([b'{"id":"no-such-engine"}', b'{"id":""}', b"null", b'{"ID":"BOOT"}'])
        return self.launch_reply(body, 404, json_line({"error": "unknown engine", "ok": False}))

    def launch_bad(self):
        body = self.rng.choice([b"", b"{", b"[1]", b'{"id":5}', b"boot", b'"boot"'])
        return self.launch_reply(body, 400, json_line({"error": "bad request", "ok": False}))


# ---------------------------------------------------------- relay traffic

class RelayTraffic:
    """Sends relay requests at a steady rate, drops the link now and then,
    and judges every reply that comes back. A request sent on a connection
    that was dropped may go unanswered; any other must be answered."""

    MIX = [(40, "ping"), (15, "models"), (25, "chat-full"), (7, "chat-500"),
           (7, "chat-html"), (6, "chat-refused")]
    INTERVAL = 0.2

    def __init__(self, test, rng):
        self.t = test
        self.rng = rng
        self.lock = threading.Lock()
        self.pending = {}        # request id -> (kind, connection id, judge)
        self.forgiven = {}       # the same, for requests sent on a dropped connection
        self.conns = {}          # connection id -> messages seen on it
        self.closed = set()
        self.current = None
        self.connected = threading.Condition(self.lock)
        self.lost = 0
        self.drops = 0
        self.serial = 0
        mean = max(3.0, min(30.0, SOAK_SECONDS / 8))
        self.drop_gap = (0.5 * mean, 1.5 * mean)
        self.next_drop = None

    # -- events from the peer (its reading thread)

    def on_event(self, ev):
        kind = ev.get("event")
        with self.lock:
            if kind == "connection":
                self.conns[ev["id"]] = 0
                self.connected.notify_all()
            elif kind == "close":
                self.closed.add(ev["id"])
                if self.current == ev["id"]:
                    self.current = None
            elif kind == "message":
                self.on_message(ev["id"], ev["data"])

    def on_message(self, conn, data):
        seen = self.conns.get(conn, 0)
        self.conns[conn] = seen + 1
        if seen == 0:
            if data != hello(CODE):
                self.t.tally.fail("relay-hello", "first message %s" % short(data))
            else:
                self.t.tally.ok("relay-hello")
                self.current = conn
                self.connected.notify_all()
            return
        try:
            rid = json.loads(data).get("id")
        except (ValueError, AttributeError):
            rid = None
        entry = self.pending.pop(rid, None) or self.forgiven.pop(rid, None)
        if entry is None:
            self.t.tally.fail("relay-unexpected", short(data))
            return
        kind, _, judge = entry
        try:
            reason = judge(data)
        except Exception as e:  # noqa: BLE001
            reason = surprise(e)
        self.t.tally.check("relay-" + kind, reason)

    # -- requests

    def wait_connected(self, timeout):
        with self.lock:
            return self.connected.wait_for(lambda: self.current is not None, timeout)

    def send_one(self):
        kind = self.rng.choices([k for _, k in self.MIX], [w for w, _ in self.MIX])[0]
        self.serial += 1
        rid = "r%d-%s" % (self.serial, kind)
        request, judge = getattr(self, kind.replace("-", "_"))(rid)
        request = dict(request, id=rid)
        with self.lock:
            conn = self.current
            if conn is None:
                return  # between connections: nothing to send on
            self.pending[rid] = (kind, conn, judge)
        self.t.peer.send(json.dumps(request), conn)

    def maybe_drop(self, now):
        if self.next_drop is None:
            self.next_drop = now + self.rng.uniform(*self.drop_gap)
        if now < self.next_drop:
            return
        self.next_drop = now + self.rng.uniform(*self.drop_gap)
        with self.lock:
            conn = self.current
        if conn is not None:
            self.drops += 1
            self.t.peer.command(id=conn, drop=True)

    def run(self, gate):
        while gate.pass_():
            now = time.monotonic()
            self.maybe_drop(now)
            self.send_one()
            time.sleep(self.INTERVAL)

    def unanswered(self, timeout):
        """Waits for the replies still due; gives those that never came on
        a connection that stayed up. Requests on dropped ones are forgiven."""
        def due():
            with self.lock:
                return [(rid, k) for rid, (k, conn, _) in self.pending.items() if conn not in self.closed]
        wait_until(lambda: not due(), timeout, 0.1)
        with self.lock:
            # A late reply to one of these is still judged when it comes.
            for rid in [rid for rid, e in self.pending.items() if e[1] in self.closed]:
                self.forgiven[rid] = self.pending.pop(rid)
            self.lost = len(self.forgiven)
        return due()

    # -- the kinds of request and what answers them

    def ping(self, rid):
        want = '{"id":"%s","type":"pong"}' % rid
        return {"type": "ping"}, lambda data: None if data == want else "reply %s" % short(data)

    def models(self, rid):
        def judge(data):
            obj = json.loads(data)
            if list(obj) != ["engines", "id", "type"] or obj["type"] != "models":
                return "reply %s" % short(data)
            return self.t.check_engines(obj["engines"], data.encode())
        return {"type": "models"}, judge

    def chat_full(self, rid):
        words = ["relay", self.rng.choice(["<x>", "a & b", "\u00e9"]), str(self.serial)]
        model = self.rng.choice(["", "soak-b"])
        want = compact({"engine": "full", "id": rid, "model": model or "soak-a",
                        "text": " ".join(words), "type": "answer"})
        request = {"type": "chat", "engine_id": self.rng.choice(["full", ""]), "model": model,
                   "messages": [{"role": "user", "content": "|".join(words)}]}
        return request, exactly(want, rid)

    def chat_500(self, rid):
        want = compact({"engine": "err500", "id": rid, "model": "e", "text": "", "type": "answer"})
        request = {"type": "chat", "engine_id": "err500", "messages": [{"role": "user", "content": "x"}]}
        return request, exactly(want, rid)

    def chat_html(self, rid):
        def judge(data):
            obj = json.loads(data)
            if obj == {"error": "no running local engine", "id": rid, "type": "error"}:
                return Late("the chat's scan found the engine down")
            if list(obj) != ["error", "id", "type"] or obj["type"] != "error" or \
                    not obj["error"].startswith("unexpected character '<'"):
                return "reply %s" % short(data)
            return None
        request = {"type": "chat", "engine_id": "html", "messages": [{"role": "user", "content": "x"}]}
        return request, judge

    def chat_refused(self, rid):
        want = compact({"error": "no running local engine", "id": rid, "type": "error"})
        return {"type": "chat", "engine_id": "refused"}, \
            lambda data: None if data == want else "reply %s" % short(data)


def exactly(want, rid):
    """A judge of a relay chat reply that must be `want`."""
    missed = compact({"error": "no running local engine", "id": rid, "type": "error"})

    def judge(data):
        if data == want:
            return None
        if data == missed:
            return Late("the chat's scan found the engine down")
        return "reply %s" % short(data)
    return judge


# --------------------------------------------------------------- the test

class Soak(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_harness()
        require_node()
        seed = os.environ.get("QUVA_SOAK_SEED")
        cls.seed = int(seed) if seed else random.SystemRandom().randrange(1, 10 ** 9)
        print("# soak: %.0f s of traffic, seed %d (QUVA_SOAK_SEED=%d replays the mix), %d workers%s"
              % (SOAK_SECONDS, cls.seed, cls.seed, WORKERS,
                 ", sanitizer " + SANITIZE if SANITIZE else ""), flush=True)
        cls.engines = EngineChild(__file__, "--engine-process")
        # Every event goes to the relay traffic's listener; only the others
        # are kept (a long soak would pile the messages up).
        cls.peer = RelayPeer(keep_messages=False)
        cls.relay_url = "ws://127.0.0.1:%d/relay" % cls.peer.port
        closed = free_port()
        cls.h = None
        try:
            # The harness gets an environment of its own; a sanitizer's
            # settings (where reports go, whether to halt) must reach it.
            sanitizer_env = {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}
            cls.h = Harness(args=["--port", "0", "--relay-url", cls.relay_url, "--relay-code", CODE],
                            engines={"engines": []}, env=sanitizer_env)
            script = os.path.join(cls.h.iso.dir, "boot-engine.sh")
            cls.launch_log = os.path.join(cls.h.iso.dir, "launched.log")
            with open(script, "w") as f:
                f.write("#!/bin/sh\necho started >> '%s'\nexit 0\n" % cls.launch_log)
            os.chmod(script, stat.S_IRWXU)
            entries = [{"id": kind, "base_url": engine_url(cls.engines, kind)} for kind in ENGINE_MODELS]
            entries[0]["api_key"] = API_KEY
            entries += [{"id": "refused", "base_url": "http://127.0.0.1:%d/v1" % closed},
                        {"id": "boot", "base_url": "http://127.0.0.1:%d/boot/v1" % closed,
                         "command": script, "args": ["serve", "--soak"]}]
            cls.h.write_engines({"engines": entries})
            cls.page = cls.h.get("/", token=None)[2]
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.h:
            cls.h.stop()
        cls.peer.close()
        cls.engines.close()

    # -- shared judgement

    def check_engines(self, engines, raw):
        """The engine list of a status or models reply."""
        if API_KEY.encode() in raw or b"boot-engine.sh" in raw:
            return "a key or command line in the reply"
        by_id = {e.get("id"): e for e in engines}
        for e in engines:
            if list(e) != ENGINE_KEYS:
                return "engine keys %s" % list(e)
        def wrong(e):
            return "engine %s: running %s, models %s, launchable %s, detail %r" % (
                e["id"], e["running"], e["models"], e["launchable"], e["detail"])
        late = None
        for kind, models in ENGINE_MODELS.items():
            e = by_id.get(kind)
            if not e:
                return "no engine %s" % kind
            if not e["running"] and "timeout exceeded" in e["detail"]:
                late = Late(wrong(e))
            elif not e["running"] or e["models"] != models:
                return wrong(e)
        for stopped, launchable in (("refused", False), ("boot", True)):
            e = by_id.get(stopped)
            if not e:
                return "no engine %s" % stopped
            if e["running"] or e["launchable"] is not launchable:
                return wrong(e)
        return late

    # -- phases

    def traffic(self, seconds, gate):
        gate.set(True)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if not self.h.alive():
                break
            time.sleep(min(0.5, max(0.0, end - time.monotonic())))
        gate.set(False)
        self.assertTrue(gate.wait_idle(REPLY_TIMEOUT * 2), "traffic threads did not come to rest")

    def quiet(self, pid):
        """Waits until the harness's threads and descriptors hold still for
        two seconds with the relay linked; gives them."""
        self.assertTrue(self.relay.wait_connected(30 * SLOW), "the relay link did not come back")
        self.assertTrue(wait_until(lambda: self.h.status()["relay_connected"], 30 * SLOW))
        last, since = None, time.monotonic()
        end = time.monotonic() + SETTLE_TIMEOUT
        while time.monotonic() < end:
            now = Resources(pid)
            if last is None or now.values() != last.values():
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= 2.0:
                return now
            time.sleep(0.1)
        return last

    def start_traffic(self):
        """The worker threads and the relay thread, held at a closed gate."""
        gate = Gate(WORKERS + 1)

        def worker(index):
            traffic = ConsoleTraffic(self, random.Random(self.seed * 100 + index + 1))
            while gate.pass_():
                traffic.one()
                time.sleep(traffic.rng.uniform(0.0, 0.02))

        threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(WORKERS)]
        threads.append(threading.Thread(target=self.relay.run, args=(gate,), daemon=True))
        for t in threads:
            t.start()
        return gate, threads

    def settle(self, pid, baseline):
        """Waits for the harness to come to rest after the traffic; gives
        whether its threads and descriptors got back to the baseline."""
        self.assertTrue(self.relay.wait_connected(30 * SLOW), "the relay link did not come back")
        wait_until(lambda: self.h.status()["relay_connected"], 30 * SLOW)
        settled = wait_until(lambda: Resources(pid).within(baseline), SETTLE_TIMEOUT, 0.2)
        # Engine calls whose callers hung up are closed, launched scripts
        # have run and been reaped.
        wait_until(lambda: self.engines.counts()["stall_released"] >= self.stalls_abandoned.value,
                   SETTLE_TIMEOUT, 0.2)
        wait_until(lambda: self.launched() >= self.launches.value, SETTLE_TIMEOUT, 0.2)
        wait_until(lambda: not zombie_children(pid), SETTLE_TIMEOUT, 0.2)
        return bool(settled)

    def launched(self):
        try:
            with open(self.launch_log) as f:
                return sum(1 for _ in f)
        except FileNotFoundError:
            return 0

    def sanitizer_reports(self):
        return [line for line in self.h.lines if SANITIZER_REPORT.search(line)]

    def test_mixed_traffic_leaves_the_harness_healthy(self):
        pid = self.h.proc.pid
        self.tally = Tally()
        self.stalls_abandoned = Count()
        self.launches = Count()
        self.relay = RelayTraffic(self, random.Random(self.seed))
        self.peer.listener = self.relay.on_event
        # The link may be up already, its greeting gone by unseen: a drop
        # makes the harness redial and greet again.
        self.peer.command(drop=True)
        gate, threads = self.start_traffic()
        self.assertTrue(self.relay.wait_connected(30 * SLOW), "the relay link never came up")
        memory = MemorySampler(pid)
        started = time.monotonic()

        # Warm-up (a tenth of the time): the allocator and the thread stacks
        # reach their working size. Then a pause for the baseline.
        warm = 0.1 * SOAK_SECONDS
        self.traffic(warm, gate)
        baseline = self.quiet(pid)
        rss_base = rss_kib(pid)
        main_start = time.monotonic()
        first_half_end = main_start + 0.5 * SOAK_SECONDS - warm
        self.traffic(SOAK_SECONDS - warm, gate)
        gate.set(False, finished=True)
        for t in threads:
            t.join(REPLY_TIMEOUT)
        traffic_time = time.monotonic() - started

        # Every relay request on a connection that stayed up gets its reply.
        for rid, kind in self.relay.unanswered(REPLY_TIMEOUT):
            self.tally.fail("relay-" + kind, "no reply to %s" % rid)
        self.assertTrue(self.h.alive(), "the harness ended; log:\n" + "\n".join(self.h.lines[-30:]))

        settled = self.settle(pid, baseline)
        end = Resources(pid)
        stats = self.engines.counts()
        memory.stop()
        rss_end = rss_kib(pid)
        rss_first_half = memory.peak(main_start, first_half_end)
        c = self.tally.counts
        print("# soak summary: %.0f s, seed %d; requests %s; relay drops %d, requests lost with a "
              "drop %d; failures %d; late probes %d; engine calls %s; RSS KiB after warm-up %d, first-half peak %s, "
              "peak %s, end %d; after warm-up %s; end %s"
              % (traffic_time, self.seed, dict(sorted(c.items())), self.relay.drops, self.relay.lost,
                 len(self.tally.failures), len(self.tally.late), dict(sorted(stats.items())), rss_base, rss_first_half,
                 memory.peak(started, time.monotonic()), rss_end, baseline, end), flush=True)

        # Every reply was right, and every kind of traffic happened.
        if self.tally.failures:
            kinds = collections.Counter(f.split(":", 1)[0] for f in self.tally.failures)
            self.fail("%d of %d replies were wrong (seed %d), by kind %s; first ones:\n  %s"
                      % (len(self.tally.failures), sum(c.values()), self.seed, dict(kinds),
                         "\n  ".join(self.tally.failures[:10])))
        if self.tally.late:
            print("# soak: replies that saw a running engine down (late probes):\n#   "
                  + "\n#   ".join(self.tally.late[:10]), flush=True)
        self.assertLessEqual(len(self.tally.late), LATE_SHARE * sum(c.values()),
                             "too many replies saw a running engine as down")
        for kind in ("chat-full", "chat-stall", "status", "relay-ping", "relay-chat-full"):
            self.assertGreater(c[kind], 0, "no %s request was made" % kind)
        self.assertGreater(self.relay.drops, 0, "the relay link was never dropped")
        self.assertGreater(c["relay-hello"], self.relay.drops, "the harness did not redial after every drop")
        self.assertEqual(self.sanitizer_reports(), [])

        # Nothing left behind.
        self.assertTrue(settled, "threads and descriptors did not return to their level after the "
                        "warm-up: %s now, %s then" % (end, baseline))
        self.assertEqual(stats["stall_expired"], 0, "a stalled engine call outlived its caller")
        self.assertGreaterEqual(stats["stall_released"], self.stalls_abandoned.value,
                                "the harness kept engine calls open after their callers hung up")
        self.assertEqual((stats["bad_auth"], stats["bad_chat_body"]), (0, 0),
                         "the engine got chat calls without the key or with a bad body")
        self.assertEqual(self.launched(), self.launches.value,
                         "launches answered 200 and launch scripts that ran differ")
        self.assertEqual(zombie_children(pid), [], "launched processes left unreaped")

        # Still serving.
        status, _, body = self.h.get("/healthz", token=None)
        self.assertEqual((status, body), (200, ('{"ok":true,"version":"%s"}' % VERSION).encode()))
        self.assertIsNone(ConsoleTraffic(self, random.Random(0)).chat_full())

        # Memory flat: the end, at rest, is no higher than the busy first half.
        if SANITIZE:
            print("# soak: memory check skipped under the %s sanitizer" % SANITIZE)
        elif rss_first_half is not None:
            self.assertLessEqual(rss_end, rss_first_half + RSS_MARGIN_KIB,
                                 "resident memory grew: %d KiB at the end, at most %d KiB in the first "
                                 "half" % (rss_end, rss_first_half))


if __name__ == "__main__":
    if sys.argv[1:] == ["--engine-process"]:
        serve_engines()
    else:
        # Scans probe the built-in engine ports too; a network of its own keeps
        # the engines of this machine and of tests running beside it out.
        private_network()
        unittest.main()
