"""The harness under abuse of POST /api/chat: 10 MB request bodies,
slow-loris clients, and clients that vanish before or during a stream, mixed
into 1,000 chats. Afterwards it still serves, and its threads, sockets and
resident memory are back where they were (memory within 2 MB)."""

import json
import os
import socket
import sys
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quva_harness import (Harness, MockEngine, StreamClient, engine_entry,  # noqa: E402
                          openai_models, require_harness, rss_kib, sockets_of, sse_pieces,
                          threads_of, wait_until)

CHAT = "/v1/chat/completions"
PIECES = sse_pieces(["one ", "two ", "three ", "four"])
ANSWER = b"".join(PIECES)


class ChatReliability(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_harness()
        cls.fast = MockEngine()
        cls.fast.route("/v1/models", body=openai_models(["m"]))
        cls.fast.stream(CHAT, PIECES)
        cls.stuck = MockEngine()  # one piece, then silence until the caller leaves
        cls.stuck.route("/v1/models", body=openai_models(["m"]))
        cls.stuck.stream(CHAT, PIECES, hold_after=1)
        cls.h = Harness(args=["--port", "0"], engines={"engines": [
            engine_entry(cls.fast, "fast"), engine_entry(cls.stuck, "stuck")]})
        cls.pid = cls.h.proc.pid

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()
        cls.fast.close()
        cls.stuck.close()

    # -- the kinds of chat --------------------------------------------------

    def complete(self):
        c = StreamClient(self.h.port, self.h.token, {"engine_id": "fast", "messages": []})
        try:
            body = c.read_all()
            if c.status != 200 or body != ANSWER:
                raise AssertionError("status %s, body %r" % (c.status, body[:200]))
            return True
        finally:
            c.close()

    def vanish_mid_stream(self):
        c = StreamClient(self.h.port, self.h.token, {"engine_id": "stuck"})
        try:
            return c.read_until(lambda b: len(b) > 0) == PIECES[0]
        finally:
            c.close()

    def vanish_at_once(self):
        c = StreamClient(self.h.port, self.h.token, {"engine_id": "fast"})
        c.close()
        return True

    def huge_body(self, still_open):
        # 10 MB: either a value that never closes (400 after 2 MiB) or a small
        # object followed by padding (the chat goes ahead).
        head = b'{"engine_id":"fast","model":"' if still_open else b'{"engine_id":"fast"}'
        body = head + b" " * (10 * 1000 * 1000 - len(head))
        s = socket.create_connection(("127.0.0.1", self.h.port), timeout=30)
        try:
            s.sendall(b"POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QUVA-Token: %s\r\n"
                      b"Content-Length: %d\r\n\r\n" % (self.h.token.encode(), len(body)))
            try:
                s.sendall(body)
            except OSError:
                pass  # the harness may stop reading and close once it answered
            reply = b""
            while True:
                try:
                    data = s.recv(65536)
                except OSError:
                    break
                if not data:
                    break
                reply += data
        finally:
            s.close()
        if still_open:
            return reply.startswith(b"HTTP/1.1 400 ") and reply.endswith(b'{"error":"bad request","ok":false}\n')
        return reply.startswith(b"HTTP/1.1 200 ") and b"data: [DONE]" in reply

    def round(self, count, workers=8):
        kinds = [self.complete, self.complete, self.vanish_mid_stream, self.complete,
                 self.vanish_at_once, self.complete, self.vanish_mid_stream, self.complete]
        def one(i):
            kind = kinds[i % len(kinds)]
            try:
                return kind.__name__ if not kind() else None
            except Exception as e:  # noqa: BLE001 - reported below with its kind
                return "%s: %r" % (kind.__name__, e)
        with ThreadPoolExecutor(workers) as pool:
            wrong = [w for w in pool.map(one, range(count)) if w]
        self.assertFalse(wrong, "%d of %d chats went wrong: %s" % (len(wrong), count, wrong[:5]))

    def settled(self, threads, sockets):
        return wait_until(lambda: threads_of(self.pid) <= threads and sockets_of(self.pid) <= sockets,
                          timeout=30, interval=0.1)

    # -- the test ------------------------------------------------------------

    def test_abuse_leaves_nothing_behind(self):
        idle_threads, idle_sockets = threads_of(self.pid), sockets_of(self.pid)
        # Warm up, so that the allocator and thread stacks reach their
        # working size before the baseline is taken.
        self.round(200)
        self.assertTrue(self.huge_body(still_open=True))
        self.assertTrue(self.huge_body(still_open=False))
        self.assertTrue(self.settled(idle_threads, idle_sockets), "threads or sockets left after warm-up")
        baseline = rss_kib(self.pid)

        # Slow-loris clients dribble a header byte by byte; the header time
        # limit ends them while the chats go on.
        loris_closed = []

        def loris():
            s = socket.create_connection(("127.0.0.1", self.h.port), timeout=60)
            s.settimeout(0.5)
            try:
                for b in b"POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QUVA-Token: x" * 10:
                    try:
                        s.send(bytes([b]))
                        if s.recv(1024) == b"":
                            loris_closed.append(True)
                            return
                    except socket.timeout:
                        pass
                    except OSError:
                        loris_closed.append(True)
                        return
            finally:
                s.close()

        lorises = [threading.Thread(target=loris, daemon=True) for _ in range(10)]
        for t in lorises:
            t.start()

        for still_open in (True, False, True):
            self.assertTrue(self.huge_body(still_open))
        self.round(1000)
        self.assertTrue(self.h.alive())

        for t in lorises:
            t.join(60)
        self.assertEqual(len(loris_closed), 10, "the harness kept a slow-loris connection")
        self.assertTrue(self.settled(idle_threads, idle_sockets),
                        "threads %d (idle %d), sockets %d (idle %d)"
                        % (threads_of(self.pid), idle_threads, sockets_of(self.pid), idle_sockets))
        # Sanitizers keep freed memory in quarantine and shadow it, so the
        # resident size says nothing about leaks there (LeakSanitizer does).
        if not os.environ.get("QUVA_SANITIZE"):
            grown = rss_kib(self.pid) - baseline
            self.assertLess(grown, 2048, "resident memory grew by %d KiB" % grown)
        # Still serving.
        self.assertTrue(self.complete())
        self.assertEqual(self.h.get("/healthz", token=None)[0], 200)


if __name__ == "__main__":
    unittest.main()
