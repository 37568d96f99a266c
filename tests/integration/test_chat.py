"""POST /api/chat against mock engines: what the engine receives, the replies
the harness gives itself, and the streamed pass-through of the engine's
answer (pieces arriving while the engine still holds back the rest, and a
browser that hangs up cancelling the engine call)."""

import json
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quva_harness import (Harness, MockEngine, StreamClient, engine_entry,  # noqa: E402
                          free_port, openai_models, require_harness, sse_pieces, wait_until)

CHAT = "/v1/chat/completions"


def sent(mock):
    """The body of the last chat call the mock engine received, decoded."""
    calls = mock.requests_for(CHAT)
    assert calls, "the engine got no chat call"
    return json.loads(calls[-1].body)


class ChatRequestToEngine(unittest.TestCase):
    """What reaches the engine."""

    @classmethod
    def setUpClass(cls):
        require_harness()
        cls.eng = MockEngine()
        cls.eng.route("/v1/models", body=openai_models(["first", "second"]))
        cls.eng.route(CHAT, body=b'{"choices":[]}')
        cls.bare = MockEngine()  # lists no model, wants a key
        cls.bare.route("/v1/models", body=openai_models([]))
        cls.bare.route(CHAT, body=b"{}")
        cls.h = Harness(args=["--port", "0"], engines={"engines": [
            engine_entry(cls.eng, "mock"),
            engine_entry(cls.bare, "bare", path="/v1//", api_key="sk-secret-1"),
        ]})

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()
        cls.eng.close()
        cls.bare.close()

    def chat(self, body):
        status, _, reply = self.h.post("/api/chat", body)
        self.assertEqual(status, 200, reply)
        return reply

    def test_max_tokens_and_temperature_defaults(self):
        # (field, value sent by the console or absent, value the engine gets)
        absent = object()
        table = [
            ("max_tokens", absent, 1024), ("max_tokens", None, 1024), ("max_tokens", 0, 1024),
            ("max_tokens", -7, 1024), ("max_tokens", 1, 1), ("max_tokens", 4096, 4096),
            ("max_tokens", 4097, 1024), ("max_tokens", 2 ** 62, 1024),
            ("temperature", absent, 0.7), ("temperature", None, 0.7), ("temperature", 0, 0.7),
            ("temperature", -0.5, 0.7), ("temperature", 0.01, 0.01), ("temperature", 1.5, 1.5),
            ("temperature", 3, 3), ("temperature", 250.25, 250.25),
        ]
        for field, value, expected in table:
            with self.subTest(field=field, value=value):
                body = {"engine_id": "mock", "messages": []}
                if value is not absent:
                    body[field] = value
                self.chat(body)
                got = sent(self.eng)
                self.assertEqual(got[field], expected)
                self.assertIs(type(got[field]), type(expected))
        # Whole numbers are written without a fraction, as integers are.
        self.chat({"engine_id": "mock", "temperature": 3})
        self.assertIn(b'"temperature":3}', self.eng.requests_for(CHAT)[-1].body)

    def test_body_and_headers_byte_for_byte(self):
        request = (b'{"Engine_ID":"mock","model":"m-1","unknown":[1,{"x":2}],'
                   b'"messages":[{"role":"user","content":"Hi <b> & \\"q\\" \\u00e9\\n","name":null},'
                   b'{"content":"","role":"assistant"}],"max_tokens":77,"temperature":0.25}'
                   b'  trailing text after the first value is ignored')
        self.chat(request)
        call = self.eng.requests_for(CHAT)[-1]
        self.assertEqual(call.method, "POST")
        self.assertEqual(call.path, "/v1/chat/completions")
        self.assertEqual(
            call.body,
            b'{"max_tokens":77,"messages":[{"content":"Hi \\u003cb\\u003e \\u0026 \\"q\\" \xc3\xa9\\n",'
            b'"name":"","role":"user"},{"content":"","role":"assistant"}],"model":"m-1",'
            b'"stream":true,"temperature":0.25}')
        self.assertEqual(call.headers.get("Content-Type"), "application/json")
        self.assertEqual(call.headers.get("Accept"), "text/event-stream")
        self.assertIsNone(call.headers.get("Authorization"))
        self.assertEqual(call.headers.get("Content-Length"), str(len(call.body)))

    def test_model_and_messages_defaults_and_the_key(self):
        self.chat({"engine_id": "mock", "model": ""})
        got = sent(self.eng)
        self.assertEqual(got["model"], "first")
        self.assertIsNone(got["messages"])
        self.assertIn(b'"messages":null', self.eng.requests_for(CHAT)[-1].body)

        self.chat({"engine_id": "mock", "model": "second", "messages": []})
        got = sent(self.eng)
        self.assertEqual((got["model"], got["messages"]), ("second", []))

        # Trailing slashes of the base URL go; the engine's key is sent only
        # to that engine.
        self.chat({"engine_id": "bare"})
        call = self.bare.requests_for(CHAT)[-1]
        self.assertEqual(call.path, "/v1/chat/completions")
        self.assertEqual(json.loads(call.body)["model"], "")
        self.assertEqual(call.headers.get("Authorization"), "Bearer sk-secret-1")
        self.assertEqual(len(call.headers.get_all("Authorization")), 1)


class ChatErrors(unittest.TestCase):
    """Replies the harness writes itself."""

    @classmethod
    def setUpClass(cls):
        require_harness()
        cls.eng = MockEngine()
        cls.eng.route("/v1/models", body=openai_models(["m"]))
        cls.eng.route(CHAT, body=b"{}")
        cls.h = Harness(args=["--port", "0"], engines={"engines": [
            engine_entry(cls.eng, "mock"),
            {"id": "down", "base_url": "http://127.0.0.1:%d/v1" % free_port()},
        ]})

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()
        cls.eng.close()

    def check_error(self, body, status, text):
        before = len(self.eng.requests_for(CHAT))
        code, headers, reply = self.h.post("/api/chat", body)
        self.assertEqual(code, status, reply)
        self.assertEqual(reply, json.dumps({"error": text, "ok": False}, separators=(",", ":")).encode()
                         + b"\n")
        self.assertEqual(headers.get("Content-Type"), "application/json")
        self.assertEqual(headers.get("Cache-Control"), "no-store")
        self.assertEqual(len(self.eng.requests_for(CHAT)), before, "the engine was called")

    def test_undecodable_bodies_get_400(self):
        limit = 2 * 1024 * 1024
        table = [
            ("empty", b""),
            ("malformed", b'{"engine_id":"mock",'),
            ("not json", b"hello"),
            ("array", b"[]"),
            ("engine_id a number", b'{"engine_id":5}'),
            ("message value a number", b'{"engine_id":"mock","messages":[{"role":"user","content":1}]}'),
            ("message value an array", b'{"engine_id":"mock","messages":[{"content":[{"type":"text"}]}]}'),
            ("message not an object", b'{"engine_id":"mock","messages":["hi"]}'),
            ("max_tokens with a fraction", b'{"engine_id":"mock","max_tokens":1.5}'),
            ("temperature a string", b'{"engine_id":"mock","temperature":"hot"}'),
            ("value still open after 2 MiB",
             b'{"engine_id":"mock","model":"' + b"x" * limit + b'"}'),
        ]
        for name, body in table:
            with self.subTest(name):
                self.check_error(body, 400, "bad request")

    def test_value_ending_inside_the_limit_is_accepted(self):
        # The same size as the case above, but the value closes in time.
        body = b'{"engine_id":"mock","model":"big"}' + b" " * (2 * 1024 * 1024)
        code, _, _ = self.h.post("/api/chat", body)
        self.assertEqual(code, 200)
        self.assertEqual(sent(self.eng)["model"], "big")

    def test_no_running_engine_gets_409(self):
        for engine_id in ["down", "nosuch", "", "MOCK", None]:
            with self.subTest(engine_id=engine_id):
                body = {"messages": []} if engine_id is None else {"engine_id": engine_id}
                self.check_error(json.dumps(body).encode(), 409, "selected engine is not running")

    def test_engine_gone_after_the_scan_gets_502(self):
        # An engine that answers the scan's model listing and then stops
        # listening before the chat call connects.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        port = listener.getsockname()[1]

        def serve_one_listing():
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(10)
                data = b""
                while b"\r\n\r\n" not in data:
                    data += conn.recv(4096)
                listener.close()
                body = openai_models(["m"])
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                             b"Content-Length: %d\r\n\r\n%s" % (len(body), body))

        t = threading.Thread(target=serve_one_listing, daemon=True)
        t.start()
        self.h.write_engines({"engines": [{"id": "flaky", "base_url": "http://127.0.0.1:%d/v1" % port}]})
        try:
            code, _, reply = self.h.post("/api/chat", {"engine_id": "flaky"})
        finally:
            self.h.write_engines({"engines": [engine_entry(self.eng, "mock")]})
            t.join(10)
        self.assertEqual(code, 502, reply)
        err = json.loads(reply)
        self.assertFalse(err["ok"])
        self.assertEqual(list(err), ["error", "ok"])
        self.assertEqual(err["error"],
                         'Post "http://127.0.0.1:%d/v1/chat/completions": connection refused' % port)


class ChatPicksTheEngineByItsId(unittest.TestCase):
    """Several targets may share an id: the chat goes to the one a full scan
    puts first among the running ones, and asks no other target anything."""

    @classmethod
    def setUpClass(cls):
        require_harness()
        cls.mocks = {}
        for name in ["a", "b", "c", "other"]:
            m = MockEngine()
            m.route("/v1/models", body=openai_models(["model-" + name]))
            m.route(CHAT, body=b"{}")
            cls.mocks[name] = m
        cls.mocks["a"].route("/v1/models", status=503, body=b"busy")  # listed but not running
        cls.h = Harness(args=["--port", "0"], engines={"engines": []})

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()
        for m in cls.mocks.values():
            m.close()

    def test_first_running_in_scan_order_and_only_that_id_is_probed(self):
        # Scan order is running engines first, then by port (the "port" field
        # when given), then catalogue order.
        cases = [
            ([("a", 10), ("b", 30), ("c", 20)], "c"),
            ([("a", 10), ("c", 20), ("b", 20)], "c"),
            ([("a", 10), ("b", 20), ("c", 20)], "b"),
            ([("b", 40), ("a", 10), ("c", 30)], "c"),
        ]
        for dup, want in cases:
            with self.subTest(dup=dup):
                entries = [{"id": "other", "base_url": self.mocks["other"].url + "/v1", "port": 1}]
                entries += [{"id": "dup", "base_url": self.mocks[n].url + "/v1", "port": p} for n, p in dup]
                self.h.write_engines({"engines": entries})
                code, _, body = self.h.post("/api/scan")
                self.assertEqual(code, 200, body)
                scanned = [e for e in json.loads(body)["engines"] if e["id"] == "dup" and e["running"]]
                self.assertEqual(scanned[0]["base_url"], self.mocks[want].url + "/v1")

                listings = {n: len(m.requests_for("/v1/models")) for n, m in self.mocks.items()}
                calls = {n: len(m.requests_for(CHAT)) for n, m in self.mocks.items()}
                code, _, reply = self.h.post("/api/chat", {"engine_id": "dup"})
                self.assertEqual(code, 200, reply)
                for n, m in self.mocks.items():
                    self.assertEqual(len(m.requests_for(CHAT)) - calls[n], 1 if n == want else 0, n)
                    probed = len(m.requests_for("/v1/models")) - listings[n]
                    self.assertEqual(probed, 0 if n == "other" else 1, n)
                self.assertEqual(sent(self.mocks[want])["model"], "model-" + want)


class ChatPassThrough(unittest.TestCase):
    """The engine's reply reaches the console as it is, while it arrives."""

    @classmethod
    def setUpClass(cls):
        require_harness()
        cls.eng = MockEngine()
        cls.eng.route("/v1/models", body=openai_models(["m"]))
        cls.h = Harness(args=["--port", "0"], engines={"engines": [engine_entry(cls.eng, "mock")]})

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()
        cls.eng.close()

    def test_engine_error_status_and_type_pass_through(self):
        error_body = b'{"error":{"message":"model \\"x\\" not found","type":"not_found"}}'
        self.eng.route(CHAT, status=404, body=error_body, content_type="application/json; charset=utf-8",
                       headers={"X-Engine-Private": "1", "Set-Cookie": "a=b"})
        code, headers, body = self.h.post("/api/chat", {"engine_id": "mock"})
        self.assertEqual((code, body), (404, error_body))
        self.assertEqual(headers.get("Content-Type"), "application/json; charset=utf-8")
        self.assertEqual(headers.get("Cache-Control"), "no-store")
        self.assertEqual(headers.get("X-Accel-Buffering"), "no")
        self.assertIsNone(headers.get("X-Engine-Private"))
        self.assertIsNone(headers.get("Set-Cookie"))

    def test_interim_or_impossible_status_gets_502(self):
        # A 1xx would tell the browser that the real reply is still to come;
        # a status past 599 is none at all. (The HTTP client reads a body
        # after a 199 as a broken reply, and says so.)
        for status in [101, 199, 600, 999]:
            with self.subTest(status=status):
                self.eng.route(CHAT, status=status, body=b'{"engine":"body"}')
                code, headers, body = self.h.post("/api/chat", {"engine_id": "mock"})
                self.assertEqual(code, 502, body)
                self.assertEqual(headers.get("Content-Type"), "application/json")
                err = json.loads(body)
                self.assertEqual(list(err), ["error", "ok"])
                self.assertFalse(err["ok"])
                self.assertTrue(err["error"], body)
                if status != 199:
                    self.assertIn("status %d" % status, err["error"])
        # The edges of the range pass through.
        for status in [200, 599]:
            with self.subTest(status=status):
                self.eng.route(CHAT, status=status, body=b'{"engine":"body"}')
                code, _, body = self.h.post("/api/chat", {"engine_id": "mock"})
                self.assertEqual((code, body), (status, b'{"engine":"body"}'))

    def test_missing_content_type_stays_empty(self):
        route = self.eng.route(CHAT, status=503, body=b"busy")
        del route.headers["Content-Type"]
        code, headers, body = self.h.post("/api/chat", {"engine_id": "mock"})
        self.assertEqual((code, body), (503, b"busy"))
        self.assertEqual(headers.get("Content-Type"), "")

    def test_first_piece_arrives_while_the_engine_holds_the_rest(self):
        pieces = sse_pieces(["Hel", "lo", " <world>"])
        route = self.eng.stream(CHAT, pieces, hold_after=1)
        client = StreamClient(self.h.port, self.h.token, {"engine_id": "mock"})
        try:
            client.read_until(lambda b: b == pieces[0])
            self.assertTrue(route.held.wait(10))
            self.assertFalse(route.released.is_set())
            self.assertEqual(client.status, 200)
            self.assertEqual(client.headers.get("content-type"), "text/event-stream")
            self.assertEqual(client.headers.get("cache-control"), "no-store")
            self.assertEqual(client.headers.get("x-accel-buffering"), "no")
            route.release()
            self.assertEqual(client.read_all(), b"".join(pieces))
        finally:
            client.close()

    def test_many_chats_at_once_do_not_hold_up_other_requests(self):
        pieces = sse_pieces(["a", "b"])
        route = self.eng.stream(CHAT, pieces, hold_after=1)
        clients = [StreamClient(self.h.port, self.h.token, {"engine_id": "mock"}) for _ in range(8)]
        try:
            for c in clients:
                c.read_until(lambda b: b == pieces[0])
            # All eight are open and waiting on the engine; the console
            # still answers.
            self.assertEqual(self.h.get("/healthz", token=None)[0], 200)
            self.assertEqual(self.h.status()["engines"][0]["id"], "mock")
            route.release()
            for c in clients:
                self.assertEqual(c.read_all(), b"".join(pieces))
        finally:
            for c in clients:
                c.close()

    def test_browser_hanging_up_cancels_the_engine_call(self):
        # Silent after the first piece, and silent before sending anything:
        # either way the engine must see its connection closed.
        for case in ["mid-stream", "before the head"]:
            with self.subTest(case):
                if case == "mid-stream":
                    route = self.eng.stream(CHAT, sse_pieces(["x", "y"]), hold_after=1)
                else:
                    route = self.eng.stream(CHAT, sse_pieces(["x"]), delay_head=120)
                client = StreamClient(self.h.port, self.h.token, {"engine_id": "mock"})
                if case == "mid-stream":
                    client.read_until(lambda b: len(b) > 0)
                else:
                    self.assertTrue(wait_until(lambda: self.eng.requests_for(CHAT), 30))
                calls = len(self.eng.requests_for(CHAT))
                client.close()
                self.assertTrue(route.client_closed.wait(10), "the engine call was not cancelled")
                self.assertEqual(len(self.eng.requests_for(CHAT)), calls)
                self.eng.requests.clear()
        self.assertTrue(self.h.alive())
        self.assertEqual(self.h.get("/healthz", token=None)[0], 200)


if __name__ == "__main__":
    unittest.main()
