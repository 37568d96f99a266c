"""The Windows harness under Wine pairs with the relay peer over ws through
the WinHTTP WebSocket client: handshake, greeting, a ping and a chat; and a
peer that stops reading gets the link dropped after the write limit and
redialled."""

import http.client
import json
import os
import tempfile
import time
import unittest

from wine_env import HarnessUnderWine, WinePrefix, unix_to_wine, windows_exe
from quva_harness import (MockEngine, RelayPeer, engine_entry, hello, openai_models,
                          require_node, wait_until)

CHAT = "/v1/chat/completions"


class WineRelay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_node()
        cls.exe = windows_exe("quva-connect.exe")
        cls.wine = WinePrefix()
        cls.tmp = tempfile.mkdtemp(prefix="quva-wine-relay-")

    @classmethod
    def tearDownClass(cls):
        cls.wine.close()

    def test_pairs_and_answers_ping_and_chat(self):
        peer = RelayPeer()
        self.addCleanup(peer.close)
        eng = MockEngine()
        self.addCleanup(eng.close)
        eng.route("/v1/models", body=openai_models(["wm"]))
        eng.route(CHAT, body=json.dumps({"choices": [{"message": {"content": "from <wine>"}}]}))
        config = os.path.join(self.tmp, "engines.json")
        with open(config, "w") as f:
            json.dump({"engines": [engine_entry(eng, "mock", api_key="sk-wine")]}, f)

        h = HarnessUnderWine(self.wine, self.exe,
                        ["--no-browser", "--port", "0", "--relay-code", "wine1",
                         "--relay-url", "ws://127.0.0.1:%d/ws/" % peer.port],
                        env={"QUVA_LOCAL_CONFIG": unix_to_wine(config)})
        self.addCleanup(h.stop)
        lines = h.lines

        conn = peer.wait_connection(timeout=120)
        self.assertEqual(conn["url"], "/ws?role=engine&code=WINE1")
        self.assertEqual(conn["headers"].get("origin"), "http://127.0.0.1")
        self.assertNotIn("sec-websocket-protocol", conn["headers"])
        greeting = peer.wait_message(conn["id"], timeout=60)
        self.assertEqual((greeting["data"], greeting["binary"]), (hello("WINE1"), False))
        self.assertTrue(wait_until(lambda: any("relay: paired code WINE1" in l for l in lines), 60), lines)

        peer.send('{"type":"ping","id":"w7"}', conn["id"])
        self.assertEqual(peer.reply_to(conn["id"], "w7", timeout=60), '{"id":"w7","type":"pong"}')

        peer.send(json.dumps({"type": "chat", "id": "wc", "engine_id": "mock",
                              "messages": [{"role": "user", "content": "hi"}]}), conn["id"])
        self.assertEqual(peer.reply_to(conn["id"], "wc", timeout=120),
                         '{"engine":"mock","id":"wc","model":"wm","text":"from \\u003cwine\\u003e","type":"answer"}')
        rec = eng.requests_for(CHAT)[0]
        self.assertEqual(json.loads(rec.body)["stream"], False)
        self.assertEqual(rec.headers.get("Authorization"), "Bearer sk-wine")
        self.assertIsNone(rec.headers.get("Accept"))

        # The status object sees the link.
        port, token = h.port_and_token(60)
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        c.request("GET", "/api/status", headers={"X-QUVA-Token": token})
        status = json.loads(c.getresponse().read())
        c.close()
        self.assertTrue(status["relay_connected"])
        self.assertEqual(status["pair_code"], "WINE1")

    def start(self, code, peer, env=None):
        e = {"QUVA_LOCAL_CONFIG": unix_to_wine(os.path.join(self.tmp, "none.json"))}
        e.update(env or {})
        h = HarnessUnderWine(self.wine, self.exe,
                             ["--no-browser", "--port", "0", "--relay-code", code,
                              "--relay-url", "ws://127.0.0.1:%d/ws" % peer.port], env=e)
        self.addCleanup(h.stop)
        return h

    def test_without_winhttp_the_console_still_serves_and_the_dial_says_why(self):
        # winhttp.dll is loaded on first use, not imported: without it the
        # program still starts, and every dial fails with a plain reason.
        h = HarnessUnderWine(self.wine, self.exe,
                             ["--no-browser", "--port", "0", "--relay-code", "wine4",
                              "--relay-url", "ws://127.0.0.1:9/ws"],
                             env={"QUVA_LOCAL_CONFIG": unix_to_wine(os.path.join(self.tmp, "none.json")),
                                  "WINEDLLOVERRIDES": "mscoree,mshtml,winhttp="})
        self.addCleanup(h.stop)
        port, token = h.port_and_token(60)
        self.assertTrue(wait_until(lambda: any("cannot load winhttp.dll from the system folder" in l
                                               for l in h.lines), 60), h.lines)
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        c.request("GET", "/api/status", headers={"X-QUVA-Token": token})
        r = c.getresponse()
        status = json.loads(r.read())
        c.close()
        self.assertEqual(r.status, 200)
        self.assertFalse(status["relay_connected"])

    def test_dropped_and_closed_links_are_redialled(self):
        # The harness's read is in flight when the peer goes away: it must
        # end, and the link is dialled again about a second later.
        peer = RelayPeer()
        self.addCleanup(peer.close)
        h = self.start("wine3", peer)
        conn = peer.wait_connection(timeout=120)
        peer.wait_message(conn["id"], timeout=60)
        for how in ({"drop": True}, {"close": 1000}):
            with self.subTest(how=how):
                mark = peer.mark()
                peer.command(id=conn["id"], **how)
                closed = peer.wait(lambda e: e["event"] == "close" and e["id"] == conn["id"], 60, mark)
                # A closing handshake is answered (the peer sees the code
                # back); a dropped connection has none.
                self.assertEqual(closed["code"], 1000 if "close" in how else 1006)
                conn = peer.wait_connection(60, mark)
                self.assertGreater(conn["t"] - closed["t"], 0.8)
                self.assertEqual(peer.wait_message(conn["id"], since=mark, timeout=60)["data"], hello("WINE3"))
                peer.send('{"type":"ping","id":"p"}', conn["id"])
                self.assertEqual(peer.reply_to(conn["id"], "p", since=mark, timeout=60), '{"id":"p","type":"pong"}')
        self.assertTrue(h.proc.poll() is None)

    def test_peer_that_stops_reading_gets_the_link_redialled(self):
        peer = RelayPeer()
        self.addCleanup(peer.close)
        # Wine's own errors are kept, to tell its fault from ours.
        h = self.start("wine2", peer, env={"WINEDEBUG": "err+winhttp"})
        conn = peer.wait_connection(timeout=120)["id"]
        peer.wait_message(conn, timeout=60)
        peer.command(id=conn, pause=True)
        mark = peer.mark()
        # The pong is far more than the socket buffers hold and nobody reads
        # it: the write stalls until its limit, the link drops (the blocked
        # read returns too) and is dialled again.
        start = time.monotonic()
        peer.send('{"type":"ping","id":"@@"}', conn, fill=15 * 1024 * 1024)
        again = None
        while again is None:
            try:
                again = peer.wait_connection(5, mark)
            except AssertionError:
                waited = time.monotonic() - start
                wine_fault = [l for l in h.lines if "Unexpected completion key" in l]
                if wine_fault and waited > 60:
                    # Wine 8 ends the stalled asynchronous send as if it had
                    # completed when another completion reaches its port, so
                    # the harness never sees a stall to act on.
                    self.skipTest("Wine reported the stalled send complete: " + wine_fault[0].strip())
                self.assertLess(waited, 180, "the link was not dialled again")
        self.assertGreater(again["t"] - start, 25)
        self.assertEqual(peer.wait_message(again["id"], since=mark, timeout=60)["data"], hello("WINE2"))
        peer.send('{"type":"ping","id":"after"}', again["id"])
        self.assertEqual(peer.reply_to(again["id"], "after", since=mark, timeout=60), '{"id":"after","type":"pong"}')
        port, token = h.port_and_token(60)

        def connected():
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            try:
                c.request("GET", "/api/status", headers={"X-QUVA-Token": token})
                return json.loads(c.getresponse().read())["relay_connected"]
            finally:
                c.close()
        self.assertTrue(wait_until(connected, 60))

if __name__ == "__main__":
    unittest.main()
