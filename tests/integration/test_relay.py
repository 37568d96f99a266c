"""The relay link of the built harness against a relay peer of our own on
127.0.0.1 (tests/integration/relay_peer.mjs, Node's "ws"): the connection
URL, Origin and greeting, the message tables, chats against mock engines,
the connected state, redials and back-off, the message size limit, the write
time limit, wss with a test certificate authority, and an HTTP CONNECT proxy
(tinyproxy)."""

import base64
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quva_harness import (BUILTIN_PORTS, MockEngine, RelayPeer, compact,  # noqa: E402
                          engine_entry, free_port, hello, openai_models, port_is_listening,
                          relay_harness, require_harness, require_node, threads_of,
                          wait_until)

CHAT = "/v1/chat/completions"
MIB16 = 16 * 1024 * 1024
DATE = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def builtin_engine_running():
    return any(port_is_listening(p) for p in BUILTIN_PORTS.values())


# The back-off harness dials a closed port from module set-up on, so that the
# minute it needs to show its waits overlaps the other tests.
_backoff = {}


def setUpModule():
    require_harness()
    require_node()
    port = free_port()
    _backoff["url"] = "ws://127.0.0.1:%d/ws" % port
    _backoff["harness"] = relay_harness(_backoff["url"], code="Bk1")


def tearDownModule():
    h = _backoff.pop("harness", None)
    if h:
        h.stop()


# ------------------------------------------------------------- protocol tests

class RelayLinkTest(unittest.TestCase):
    """One peer and one harness with mock engines for the message tables."""

    @classmethod
    def setUpClass(cls):
        cls.peer = RelayPeer()
        cls.ok = MockEngine()
        cls.ok.route("/v1/models", body=openai_models(["m1", "m2"]))
        cls.ok.route(CHAT, body=json.dumps({
            "id": "x", "choices": [{"index": 0, "message": {"role": "assistant",
                                                            "content": "hello <there> & more"}}]}))
        cls.html = MockEngine()
        cls.html.route("/v1/models", body=openai_models(["h"]))
        cls.html.route(CHAT, status=502, content_type="text/html",
                       body="<html><body>Bad gateway</body></html>")
        cls.jsonerr = MockEngine()
        cls.jsonerr.route("/v1/models", body=openai_models(["j"]))
        cls.jsonerr.route(CHAT, status=400, body=json.dumps({"error": {"message": "no such model"}}))
        cls.slow = MockEngine()
        cls.slow.route("/v1/models", body=openai_models(["s"]))
        cls.engines = {"engines": [
            engine_entry(cls.ok, "ok", api_key="sk-relay-secret-key"),
            engine_entry(cls.html, "html"),
            engine_entry(cls.jsonerr, "jsonerr"),
            engine_entry(cls.slow, "slow"),
            {"id": "stopped", "base_url": "http://127.0.0.1:%d/v1" % free_port(),
             "command": "/opt/never-shown/engine-bin", "args": ["--secret-arg"],
             "api_key": "sk-stopped-secret"},
        ]}
        cls.url = "ws://127.0.0.1:%d/ws" % cls.peer.port
        cls.h = relay_harness(cls.url + "///", code="abc", engines=cls.engines)
        cls.conn = cls.peer.wait_connection()

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()
        cls.peer.close()
        for e in (cls.ok, cls.html, cls.jsonerr, cls.slow):
            e.close()

    def test_handshake_greeting_and_code(self):
        conn = self.conn
        # Trailing slashes go before the query; the code is upper-cased.
        self.assertEqual(conn["url"], "/ws?role=engine&code=ABC")
        headers = conn["headers"]
        self.assertEqual(headers.get("origin"), "http://127.0.0.1")
        self.assertNotIn("sec-websocket-protocol", headers)
        self.assertNotIn("sec-websocket-extensions", headers)
        first = self.peer.wait(lambda e: e["event"] == "message" and e["id"] == conn["id"])
        self.assertEqual((first["data"], first["binary"]), (hello("ABC"), False))
        self.h.wait_log(DATE + r"relay: paired code ABC$")
        status = self.h.status()
        self.assertEqual(status["pair_code"], "ABC")
        self.assertEqual(status["relay_url"], self.url + "///")
        self.assertTrue(status["relay_connected"])
        portal = self.h.wait_log(DATE + r"Portal: (.*)$").group(1)
        self.assertIn("pair=ABC&", portal)

    def test_ping_answers_and_silence(self):
        conn = self.conn["id"]
        answered = [
            ('{"type":"ping","id":"7"}', '{"id":"7","type":"pong"}'),
            ('{"type":"ping"}', '{"id":"","type":"pong"}'),
            ('{"type":"ping","id":null}', '{"id":"","type":"pong"}'),
            ('{"Type":"ping","ID":"keys<&>"}', '{"id":"keys\\u003c\\u0026\\u003e","type":"pong"}'),
            ('  {"type":"ping","id":"ws","extra":{"a":[1]}}\n', '{"id":"ws","type":"pong"}'),
        ]
        for request, reply in answered:
            with self.subTest(request=request):
                mark = self.peer.mark()
                self.peer.send(request, conn)
                ev = self.peer.wait_message(conn, since=mark)
                self.assertEqual(ev["data"], reply)
        # A binary message is read like a text one.
        mark = self.peer.mark()
        self.peer.command(id=conn, sendBinary=base64.b64encode(b'{"type":"ping","id":"bin"}').decode())
        self.assertEqual(self.peer.wait_message(conn, since=mark)["data"], '{"id":"bin","type":"pong"}')

        silent = ['{"type":"Ping","id":"s1"}', '{"type":"PING","id":"s2"}', '{"id":"s3"}',
                  '{"type":"ping","id":8}', '{"type":"hello","id":"s5"}', '[{"type":"ping","id":"s6"}]',
                  '"ping"', 'ping', '{"type":"ping","id":"s8"', '{"type":"ping","id":"s9"} {}',
                  '{"type":"chat","id":"s10","messages":[{"role":"user","content":1}]}',
                  '{"type":"chat","id":"s11","engine_id":5}', '']
        mark = self.peer.mark()
        for request in silent:
            self.peer.send(request, conn)
        # Pings are answered in order on the reading task, so a reply to any
        # message above would arrive before this one's.
        self.peer.send('{"type":"ping","id":"end"}', conn)
        self.peer.wait_message(conn, lambda d: d == '{"id":"end","type":"pong"}', since=mark)
        self.assertEqual(self.peer.messages(conn, mark), ['{"id":"end","type":"pong"}'])
        self.assertTrue(self.h.alive())

    def test_models_lists_every_target_without_secrets(self):
        conn = self.conn["id"]
        mark = self.peer.mark()
        self.peer.send('{"type":"models","id":"m<1>"}', conn)
        raw = self.peer.wait_message(conn, since=mark)["data"]
        self.assertTrue(raw.startswith('{"engines":['), raw[:80])
        self.assertTrue(raw.endswith('],"id":"m\\u003c1\\u003e","type":"models"}'), raw[-80:])
        engines = json.loads(raw)["engines"]
        ids = [e["id"] for e in engines]
        for wanted in ["ok", "html", "jsonerr", "slow", "stopped", *BUILTIN_PORTS]:
            self.assertIn(wanted, ids)
        for e in engines:
            self.assertEqual(len(e), 10, e)
        self.assertEqual(list(engines[0]), list(self.h.status()["engines"][0]))
        stopped = next(e for e in engines if e["id"] == "stopped")
        self.assertFalse(stopped["running"])
        ok = next(e for e in engines if e["id"] == "ok")
        self.assertTrue(ok["running"])
        self.assertEqual(ok["models"], ["m1", "m2"])
        for secret in ["sk-relay-secret-key", "sk-stopped-secret", "never-shown", "--secret-arg"]:
            self.assertNotIn(secret, raw)

    def test_chat_answers_and_errors(self):
        conn = self.conn["id"]
        hi = [{"role": "user", "content": "hi"}]
        cases = [
            ({"engine_id": "ok", "messages": hi},
             {"type": "answer", "engine": "ok", "model": "m1", "text": "hello <there> & more"}),
            ({"engine_id": "ok", "model": "m2"},
             {"type": "answer", "engine": "ok", "model": "m2", "text": "hello <there> & more"}),
            # An engine's JSON error without choices: an empty answer.
            ({"engine_id": "jsonerr", "messages": hi},
             {"type": "answer", "engine": "jsonerr", "model": "j", "text": ""}),
            ({"engine_id": "stopped", "messages": hi},
             {"type": "error", "error": "no running local engine"}),
            ({"engine_id": "no-such-engine"}, {"type": "error", "error": "no running local engine"}),
            ({"engine_id": "OK"}, {"type": "error", "error": "no running local engine"}),
        ]
        for i, (request, reply) in enumerate(cases):
            with self.subTest(request=request):
                rid = "c%d" % i
                before = len(self.ok.requests_for(CHAT))
                mark = self.peer.mark()
                self.peer.send(json.dumps(dict(request, type="chat", id=rid)), conn)
                got = self.peer.reply_to(conn, rid, since=mark)
                self.assertEqual(got, compact(dict(reply, id=rid)))
                if request.get("engine_id") == "ok":
                    rec = self.ok.requests_for(CHAT)[before]
                    self.assertEqual(rec.method, "POST")
                    messages = json.dumps(request.get("messages"), separators=(",", ":"), sort_keys=True)
                    self.assertEqual(rec.body.decode(), '{"max_tokens":1024,"messages":%s,"model":"%s",'
                                     '"stream":false,"temperature":0.7}' % (messages, reply["model"]))
                    self.assertEqual(rec.headers.get("Content-Type"), "application/json")
                    self.assertEqual(rec.headers.get("Authorization"), "Bearer sk-relay-secret-key")
                    self.assertIsNone(rec.headers.get("Accept"))

        # An HTML error page: the JSON reader's text.
        mark = self.peer.mark()
        self.peer.send('{"type":"chat","id":"h1","engine_id":"html"}', conn)
        got = json.loads(self.peer.reply_to(conn, "h1", since=mark))
        self.assertEqual(sorted(got), ["error", "id", "type"])
        self.assertEqual(got["type"], "error")
        self.assertTrue(got["error"].startswith("unexpected character '<'"), got)

        # Without an engine id the first running engine of the scan is used.
        # The scan orders running engines by port, which the mocks got at
        # random, so the engine that received the call is what is compared.
        # Each chat scans afresh, and on a loaded machine (sanitizer builds)
        # a probe may miss its time limit in one scan and not the next, so a
        # differing pick is asked again; a wrong rule differs every time.
        mocks = {"ok": self.ok, "html": self.html, "jsonerr": self.jsonerr, "slow": self.slow}
        for attempt in range(3):
            first = next(e for e in self.h.status()["engines"] if e["running"])
            before = {k: len(m.requests_for(CHAT)) for k, m in mocks.items()}
            mark = self.peer.mark()
            rid = "any%d" % attempt
            self.peer.send('{"type":"chat","id":"%s"}' % rid, conn)
            got = json.loads(self.peer.reply_to(conn, rid, since=mark))
            called = [k for k, m in mocks.items() if len(m.requests_for(CHAT)) > before[k]]
            if called == [first["id"]]:
                break
        self.assertEqual(called, [first["id"]], got)
        if first["id"] == "ok":
            self.assertEqual(got.get("engine"), "ok", got)

    @unittest.skipIf(builtin_engine_running(), "an engine runs on a built-in port here")
    def test_chat_without_running_engine(self):
        # A harness whose only engines are the built-in ones, none running.
        peer = RelayPeer()
        try:
            h = relay_harness("ws://127.0.0.1:%d/ws" % peer.port)
            try:
                conn = peer.wait_connection()["id"]
                peer.send('{"type":"chat","id":"n","messages":[]}', conn)
                self.assertEqual(peer.reply_to(conn, "n"),
                                 '{"error":"no running local engine","id":"n","type":"error"}')
            finally:
                h.stop()
        finally:
            peer.close()

    def test_concurrent_chats_get_their_own_replies(self):
        conn = self.conn["id"]
        route = self.slow.stream(CHAT, [json.dumps({"choices": [{"message": {"content": "slow"}}]}).encode()],
                                 content_type="application/json", hold_after=0)
        before = len(self.slow.requests_for(CHAT))
        mark = self.peer.mark()
        self.peer.send('{"type":"chat","id":"a","engine_id":"slow"}', conn)
        self.peer.send('{"type":"chat","id":"b","engine_id":"slow"}', conn)
        # Both calls reach the engine while it holds back its answers.
        self.assertTrue(wait_until(lambda: len(self.slow.requests_for(CHAT)) >= before + 2, 30),
                        "the two chats did not run at once")
        # Reading goes on meanwhile.
        self.peer.send('{"type":"ping","id":"while"}', conn)
        self.assertEqual(self.peer.reply_to(conn, "while", since=mark), '{"id":"while","type":"pong"}')
        route.release()
        for rid in ("a", "b"):
            self.assertEqual(self.peer.reply_to(conn, rid, since=mark),
                             '{"engine":"slow","id":"%s","model":"s","text":"slow","type":"answer"}' % rid)

    def test_sixteen_mib_is_read_and_one_byte_more_drops_the_link(self):
        # Runs on a connection of its own, not the class's.
        peer = RelayPeer()
        try:
            h = relay_harness("ws://127.0.0.1:%d/ws" % peer.port)
            try:
                conn = peer.wait_connection()["id"]
                peer.wait_message(conn)  # the greeting
                mark = peer.mark()
                peer.send('{"type":"ping","id":"edge"}', conn, padTo=MIB16)
                self.assertEqual(peer.wait_message(conn, since=mark, timeout=60)["data"],
                                 '{"id":"edge","type":"pong"}')
                mark = peer.mark()
                peer.send('{"type":"ping","id":"over"}', conn, padTo=MIB16 + 1)
                closed = peer.wait(lambda e: e["event"] == "close" and e["id"] == conn, 60, mark)
                again = peer.wait_connection(30, mark)
                self.assertGreater(again["t"] - closed["t"], 0.8)
                self.assertEqual(peer.messages(conn, mark), [])
                self.assertEqual(peer.wait_message(again["id"], since=mark)["data"], hello(h.status()["pair_code"]))
            finally:
                h.stop()
        finally:
            peer.close()


class RelayChatBoundTest(unittest.TestCase):
    """A relay that floods chats: only a few run at once, the rest are
    answered "busy" at once, and the link stays up."""

    BOUND = 8
    FLOOD = 50

    def test_flood_of_chats_against_a_slow_engine(self):
        peer = RelayPeer()
        self.addCleanup(peer.close)
        slow = MockEngine()
        self.addCleanup(slow.close)
        slow.route("/v1/models", body=openai_models(["s"]))
        answer = json.dumps({"choices": [{"message": {"content": "late"}}]}).encode()
        route = slow.stream(CHAT, [answer], content_type="application/json", hold_after=0)
        h = relay_harness("ws://127.0.0.1:%d/ws" % peer.port,
                          engines={"engines": [engine_entry(slow, "slow")]})
        self.addCleanup(h.stop)
        conn = peer.wait_connection()["id"]
        peer.wait_message(conn)  # the greeting
        self.assertTrue(wait_until(lambda: h.status()["relay_connected"], 30))
        idle_threads = threads_of(h.proc.pid)

        most = [idle_threads]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                try:
                    most[0] = max(most[0], threads_of(h.proc.pid))
                except OSError:
                    return
                time.sleep(0.005)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        mark = peer.mark()
        sent = time.monotonic()
        peer.command(id=conn, repeat=self.FLOOD,
                     send='{"type":"chat","id":"f{{n}}","engine_id":"slow","messages":[]}')

        def busy_replies():
            out = []
            for data in peer.messages(conn, mark):
                msg = json.loads(data)
                if msg.get("error") == "busy: too many relay chats":
                    out.append(msg)
            return out

        busy = wait_until(lambda: len(busy_replies()) >= self.FLOOD - self.BOUND and busy_replies(), 30)
        self.assertTrue(busy, peer.messages(conn, mark))
        took = time.monotonic() - sent
        # The bounded chats reach the engine, which holds them all.
        self.assertTrue(wait_until(lambda: len(slow.requests_for(CHAT)) >= self.BOUND, 30))
        time.sleep(0.5)  # time for any chat past the bound to show up, if one did
        self.assertEqual(len(slow.requests_for(CHAT)), self.BOUND)
        replies = [json.loads(d) for d in peer.messages(conn, mark)]
        self.assertEqual(len(replies), self.FLOOD - self.BOUND, replies)
        for msg in replies:
            self.assertEqual(sorted(msg), ["error", "id", "type"])
            self.assertEqual((msg["type"], msg["error"]), ("error", "busy: too many relay chats"))
        # Answered at once: while the engine still holds every running chat.
        self.assertLess(took, 10)
        self.assertFalse(route.released.is_set())
        busy_ids = {m["id"] for m in replies}
        running_ids = {"f%d" % n for n in range(self.FLOOD)} - busy_ids
        self.assertEqual(len(running_ids), self.BOUND)

        # The link is up and reading meanwhile.
        peer.send('{"type":"ping","id":"during"}', conn)
        self.assertEqual(peer.reply_to(conn, "during", since=mark), '{"id":"during","type":"pong"}')
        self.assertTrue(h.status()["relay_connected"])

        route.release()
        for rid in sorted(running_ids):
            self.assertEqual(peer.reply_to(conn, rid, since=mark),
                             '{"engine":"slow","id":"%s","model":"s","text":"late","type":"answer"}' % rid)
        sampling.set()
        sampler.join(5)
        # One thread per running chat at most, not one per chat sent.
        self.assertLessEqual(most[0], idle_threads + self.BOUND + 4, (most[0], idle_threads))

        # The places are free again once the chats have ended.
        self.assertTrue(wait_until(lambda: threads_of(h.proc.pid) <= idle_threads + 1, 30))
        mark = peer.mark()
        peer.send('{"type":"chat","id":"after","engine_id":"slow","messages":[]}', conn)
        self.assertEqual(peer.reply_to(conn, "after", since=mark),
                         '{"engine":"slow","id":"after","model":"s","text":"late","type":"answer"}')
        self.assertTrue(h.status()["relay_connected"])
        self.assertEqual(len([e for e in peer.events if e["event"] == "connection"]), 1)


class RelayReconnectTest(unittest.TestCase):
    def setUp(self):
        self.peer = RelayPeer()
        self.addCleanup(self.peer.close)

    def test_drop_clears_state_and_redials_after_a_second(self):
        h = relay_harness("ws://127.0.0.1:%d/ws" % self.peer.port)
        self.addCleanup(h.stop)
        conn = self.peer.wait_connection()
        self.assertTrue(wait_until(lambda: h.status()["relay_connected"], 30))
        paired = len(h.matching(r"relay: paired code"))
        for how in ({"drop": True}, {"close": 1000}):
            with self.subTest(how=how):
                mark = self.peer.mark()
                self.peer.command(id=conn["id"], **how)
                closed = self.peer.wait(lambda e: e["event"] == "close" and e["id"] == conn["id"], 30, mark)
                self.assertTrue(wait_until(lambda: not h.status()["relay_connected"], 10),
                                "relay_connected stayed true after the drop")
                conn = self.peer.wait_connection(30, mark)
                gap = conn["t"] - closed["t"]
                self.assertGreater(gap, 0.8)
                self.assertLess(gap, 10)
                self.assertEqual(self.peer.wait_message(conn["id"], since=mark)["data"],
                                 hello(h.status()["pair_code"]))
                self.assertTrue(wait_until(lambda: h.status()["relay_connected"], 30))
                paired += 1
                h.wait_count(r"relay: paired code", paired)
        # A dropped connection is not logged; only the pairings are.
        self.assertEqual([l for l in h.lines if "relay:" in l and "paired code" not in l], [])

    def test_retry_delay_is_reset_after_a_working_connection(self):
        self.peer.command(reject=403)
        h = relay_harness("ws://127.0.0.1:%d/ws" % self.peer.port, code="r1")
        self.addCleanup(h.stop)
        retry = DATE + r"relay: .*403.* \(retry in (\d+)s\)$"
        h.wait_count(retry, 2)
        self.peer.command(reject=0)
        conn = self.peer.wait_connection(30)
        self.assertEqual([re.search(retry, l).group(1) for _, l in h.matching(retry)], ["1", "2"])
        self.peer.command(reject=403)
        self.peer.command(id=conn["id"], drop=True)
        h.wait_count(retry, 3)
        # The first failure after the drop waits 1 s again, not 4 s.
        self.assertEqual(re.search(retry, h.matching(retry)[2][1]).group(1), "1")
        self.assertTrue(h.alive())

    def test_relay_code_in_lower_case(self):
        h = relay_harness("ws://127.0.0.1:%d/ws/" % self.peer.port, code="abc")
        self.addCleanup(h.stop)
        conn = self.peer.wait_connection()
        self.assertEqual(conn["url"], "/ws?role=engine&code=ABC")
        self.assertEqual(self.peer.wait_message(conn["id"])["data"], hello("ABC"))
        self.assertEqual(h.status()["pair_code"], "ABC")
        self.assertIn("pair=ABC&", h.wait_log(r"Portal: (.*)$").group(1))

    def test_generated_code_when_none_is_given(self):
        h = relay_harness("ws://127.0.0.1:%d/ws" % self.peer.port, code="")
        self.addCleanup(h.stop)
        conn = self.peer.wait_connection()
        code = h.status()["pair_code"]
        self.assertRegex(code, r"^[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{6}$")
        self.assertEqual(conn["url"], "/ws?role=engine&code=" + code)


class RelayStallTest(unittest.TestCase):
    def test_stalled_write_drops_the_link_after_its_limit(self):
        peer = RelayPeer()
        self.addCleanup(peer.close)
        h = relay_harness("ws://127.0.0.1:%d/ws" % peer.port)
        self.addCleanup(h.stop)
        conn = peer.wait_connection()["id"]
        peer.wait_message(conn)
        peer.command(id=conn, pause=True)
        mark = peer.mark()
        # Its pong is far more than the socket buffers hold, and nobody reads.
        start = time.monotonic()
        peer.send('{"type":"ping","id":"@@"}', conn, fill=15 * 1024 * 1024)
        # Status requests go on meanwhile. Once the write has stalled, one of
        # them waits behind it, but only until the write's limit breaks the
        # link: then it comes back, saying the link is down.
        slowest = (0.0, None)
        while True:
            t0 = time.monotonic()
            code, _, body = h.get("/api/status", timeout=120)
            self.assertEqual(code, 200)
            status = json.loads(body)
            took = time.monotonic() - t0
            if took > slowest[0]:
                slowest = (took, status["relay_connected"])
            if not status["relay_connected"]:
                break
            self.assertLess(time.monotonic() - start, 120, "the link never dropped")
        again = peer.wait_connection(90, mark)
        self.assertGreater(slowest[0], 5)
        self.assertFalse(slowest[1])
        self.assertGreater(again["t"] - start, 25)
        self.assertEqual(peer.wait_message(again["id"], since=mark)["data"], hello(h.status()["pair_code"]))
        self.assertTrue(wait_until(lambda: h.status()["relay_connected"], 30))
        peer.send('{"type":"ping","id":"after"}', again["id"])
        self.assertEqual(peer.reply_to(again["id"], "after", since=mark), '{"id":"after","type":"pong"}')


# ------------------------------------------------------------- TLS and proxy

def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)


def make_ca(dirname, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=dirname)
    return os.path.join(dirname, name + ".pem")


def make_server_cert(dirname, ca, name, alt_names):
    with open(os.path.join(dirname, name + ".ext"), "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                % ",".join(alt_names))
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name, cwd=dirname)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
            "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext", cwd=dirname)
    return os.path.join(dirname, name + ".pem"), os.path.join(dirname, name + ".key")


def loopback_host_name():
    """This machine's name when it resolves to 127.0.0.1: a host that is not
    written as loopback, so that the proxy settings apply to it."""
    name = socket.gethostname()
    try:
        if name and name != "localhost" and socket.gethostbyname(name) == "127.0.0.1":
            return name
    except OSError:
        pass
    return None


class Certs:
    dir = None

    @classmethod
    def make(cls):
        if cls.dir:
            return cls
        if not shutil.which("openssl"):
            raise unittest.SkipTest("openssl is not installed")
        cls.dir = tempfile.mkdtemp(prefix="quva-relay-tls-")
        cls.ca = make_ca(cls.dir, "testca")
        cls.other_ca = make_ca(cls.dir, "otherca")
        names = ["IP:127.0.0.1", "DNS:localhost"]
        if loopback_host_name():
            names.append("DNS:" + loopback_host_name())
        cls.good = make_server_cert(cls.dir, "testca", "relay", names)
        cls.wrong_name = make_server_cert(cls.dir, "testca", "elsewhere", ["DNS:elsewhere.example"])
        return cls


class RelayTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = Certs.make()

    def test_wss_pairs_when_the_certificate_verifies(self):
        peer = RelayPeer(*self.certs.good)
        self.addCleanup(peer.close)
        for host, sni in (("localhost", "localhost"), ("127.0.0.1", "")):
            with self.subTest(host=host):
                # Marked before the start: the harness may dial before the
                # next line runs.
                mark = peer.mark()
                h = relay_harness("wss://%s:%d/ws/" % (host, peer.port), code="tls1",
                                  env={"SSL_CERT_FILE": self.certs.ca})
                try:
                    conn = peer.wait_connection(30, mark)
                    self.assertEqual(conn["url"], "/ws?role=engine&code=TLS1")
                    self.assertEqual(conn.get("servername"), sni)
                    self.assertEqual(conn["headers"].get("origin"), "http://127.0.0.1")
                    self.assertEqual(peer.wait_message(conn["id"], since=mark)["data"], hello("TLS1"))
                    peer.send('{"type":"ping","id":"t"}', conn["id"])
                    self.assertEqual(peer.reply_to(conn["id"], "t", since=mark), '{"id":"t","type":"pong"}')
                    self.assertTrue(h.status()["relay_connected"])
                finally:
                    h.stop()

    def test_wss_dial_fails_when_the_certificate_does_not_verify(self):
        cases = [
            ("unknown authority", self.certs.good, "localhost", self.certs.other_ca),
            ("other host name", self.certs.wrong_name, "localhost", self.certs.ca),
        ]
        for what, cert, host, ca in cases:
            with self.subTest(what):
                peer = RelayPeer(*cert)
                try:
                    h = relay_harness("wss://%s:%d/ws" % (host, peer.port), env={"SSL_CERT_FILE": ca})
                    try:
                        lines = h.wait_count(r"relay: .*certificate.* \(retry in \d+s\)$", 2)
                        self.assertRegex(lines[0][1], DATE + r"relay: .* \(retry in 1s\)$")
                        self.assertRegex(lines[1][1], DATE + r"relay: .* \(retry in 2s\)$")
                        self.assertFalse(h.status()["relay_connected"])
                        self.assertFalse(any(e["event"] == "connection" for e in peer.events))
                    finally:
                        h.stop()
                finally:
                    peer.close()


class RelayProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("tinyproxy"):
            raise unittest.SkipTest("tinyproxy is not installed")
        cls.host = loopback_host_name()
        if not cls.host:
            raise unittest.SkipTest("this machine's name does not resolve to 127.0.0.1")
        cls.certs = Certs.make()
        cls.plain = RelayPeer()
        cls.tls = RelayPeer(*cls.certs.good)
        cls.dir = tempfile.mkdtemp(prefix="quva-tinyproxy-")
        cls.log = os.path.join(cls.dir, "tinyproxy.log")
        cls.proxy_port = free_port()
        conf = os.path.join(cls.dir, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 120\nMaxClients 20\nAllow 127.0.0.1\n"
                    "LogFile \"%s\"\nLogLevel Connect\nConnectPort %d\nConnectPort %d\n"
                    % (cls.proxy_port, cls.log, cls.plain.port, cls.tls.port))
        cls.proxy = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: port_is_listening(cls.proxy_port), 30):
            cls.tearDownClass()
            raise AssertionError("tinyproxy did not start")

    @classmethod
    def tearDownClass(cls):
        cls.proxy.terminate()
        cls.proxy.wait(10)
        cls.plain.close()
        cls.tls.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def proxy_log(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def test_link_goes_through_the_environments_proxy(self):
        proxy = "http://127.0.0.1:%d" % self.proxy_port
        cases = [
            ("ws", self.plain, {"http_proxy": proxy}),
            ("wss", self.tls, {"HTTPS_PROXY": proxy, "SSL_CERT_FILE": self.certs.ca}),
        ]
        for scheme, peer, env in cases:
            with self.subTest(scheme):
                target = "%s:%d" % (self.host, peer.port)
                mark = peer.mark()
                h = relay_harness("%s://%s/ws" % (scheme, target), code="px", env=env)
                try:
                    conn = peer.wait_connection(30, mark)
                    self.assertEqual(conn["url"], "/ws?role=engine&code=PX")
                    self.assertEqual(peer.wait_message(conn["id"], since=mark)["data"], hello("PX"))
                    peer.send('{"type":"ping","id":"p"}', conn["id"])
                    self.assertEqual(peer.reply_to(conn["id"], "p", since=mark), '{"id":"p","type":"pong"}')
                    if scheme == "wss":
                        self.assertEqual(conn.get("servername"), self.host)
                    self.assertIn("CONNECT %s" % target, self.proxy_log())
                finally:
                    h.stop()


# ------------------------------------------------------------------- back-off

class RelayWaitsBetweenFailedDials(unittest.TestCase):
    """Named to sort last: its harness has been dialling since module set-up."""

    def test_backoff_against_a_closed_port(self):
        h = _backoff["harness"]
        lines = h.wait_count(r"relay: ", 7, timeout=150)
        delays = []
        for _, line in lines[:7]:
            m = re.match(DATE + r"relay: dial \"%s\?role=engine&code=BK1\": .+ \(retry in (\d+)s\)$"
                         % re.escape(_backoff["url"]), line)
            self.assertIsNotNone(m, line)
            delays.append(int(m.group(1)))
        self.assertEqual(delays, [1, 2, 4, 8, 16, 32, 32])
        for (t0, _), (t1, _), d in zip(lines, lines[1:], delays):
            self.assertGreater(t1 - t0, d - 0.3)
        status = h.status()
        self.assertFalse(status["relay_connected"])
        self.assertEqual(status["pair_code"], "BK1")

    def test_other_schemes_fail_every_dial(self):
        h = relay_harness("http://127.0.0.1:%d/ws" % free_port())
        self.addCleanup(h.stop)
        lines = h.wait_count(r"relay: ", 2)
        self.assertRegex(lines[0][1], DATE + r'relay: .*unsupported scheme "http".* \(retry in 1s\)$')
        self.assertRegex(lines[1][1], r"\(retry in 2s\)$")
        self.assertEqual(h.get("/healthz")[0], 200)
        self.assertFalse(h.status()["relay_connected"])


if __name__ == "__main__":
    unittest.main()
