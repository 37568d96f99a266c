"""The harness when the things around it fail: an engine that dies in the
middle of a streamed answer, a relay link that drops every few seconds, a
console client that reads one byte a second, and a thousand idle connections.
In each case the harness must report what happened truthfully, keep serving
everyone else, and give back its threads and sockets afterwards.

The latency bounds hold for the normal build; under a sanitizer build
(QUVA_SANITIZE set) the same traffic runs with a relaxed bound."""

import json
import math
import os
import resource
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quva_harness import (Harness, MockEngine, RelayPeer, StreamClient,  # noqa: E402
                          engine_entry, hello, openai_models, private_network, relay_harness,
                          require_harness, require_node, sockets_of, sse_pieces, threads_of,
                          wait_until)

CHAT = "/v1/chat/completions"
SANITIZED = bool(os.environ.get("QUVA_SANITIZE"))
# Sanitizer builds are several times slower; the traffic still runs, against
# a bound that only catches a request stuck behind another.
LATENCY_BOUND = 0.5 if SANITIZED else 0.050


def percentile(samples, p):
    """Nearest-rank percentile."""
    ordered = sorted(samples)
    return ordered[max(0, math.ceil(p / 100.0 * len(ordered)) - 1)]


def report_latency(what, samples):
    p50, p99 = percentile(samples, 50), percentile(samples, 99)
    print("\n# %s: p50 %.1f ms, p99 %.1f ms, max %.1f ms over %d requests%s"
          % (what, p50 * 1000, p99 * 1000, max(samples) * 1000, len(samples),
             " (sanitizer build, bound %.0f ms)" % (LATENCY_BOUND * 1000) if SANITIZED else ""),
          flush=True)
    return p99


def quiet_counts(pid, quiet=0.5, timeout=15):
    """The harness's (threads, sockets) once they have not changed for
    `quiet` seconds: a thread whose connection just ended is still on its way
    out for a moment and must not count as idle."""
    last, since = None, time.monotonic()
    end = since + timeout
    while time.monotonic() < end:
        now = (threads_of(pid), sockets_of(pid))
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
        time.sleep(0.05)
    return last


def timed_get(port, path, token=None):
    """One GET on a fresh connection; (seconds taken, status)."""
    t0 = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    try:
        extra = "X-QUVA-Token: %s\r\n" % token if token else ""
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%sConnection: close\r\n\r\n"
                   % (path, port, extra)).encode())
        reply = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            reply += data
    finally:
        s.close()
    took = time.monotonic() - t0
    status = int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/1.1 ") else 0
    return took, status


def read_to_the_end(client, timeout=20):
    """Reads a chunked reply until it ends cleanly or the connection goes.
    Gives "clean end", "closed" or "reset"; a reply that does neither within
    `timeout` fails the calling test through socket.timeout."""
    client.sock.settimeout(timeout)
    try:
        client.read_until(lambda b: False)
    except EOFError:
        return "closed"
    except ConnectionResetError:
        return "reset"
    return "clean end" if client.ended else "closed"


def complete_chat(h, engine_id, answer):
    c = StreamClient(h.port, h.token, {"engine_id": engine_id, "messages": []})
    try:
        body = c.read_all()
        return c.status == 200 and body == answer, (c.status, body[:200])
    finally:
        c.close()


# ------------------------------------------------------- an engine that dies

class DyingEngine:
    """A raw engine on 127.0.0.1: it lists one model, and answers a chat with
    a chunked head and `pieces`, then (optionally) the start of one more chunk
    that it never finishes; it waits for die() and ends the connection
    without the terminating chunk, either with a FIN or with a reset."""

    def __init__(self):
        self.pieces = []
        self.partial = b""
        self.how = "fin"
        self.sent = threading.Event()
        self._die = threading.Event()
        self.chats = 0
        self._lock = threading.Lock()
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self._closing = False
        threading.Thread(target=self._accept, daemon=True).start()

    def arm(self, pieces, how, partial=b""):
        self.pieces, self.how, self.partial = pieces, how, partial
        self.sent.clear()
        self._die.clear()

    def die(self):
        self._die.set()

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            conn.settimeout(30)
            data = b""
            while b"\r\n\r\n" not in data:
                more = conn.recv(65536)
                if not more:
                    return
                data += more
            head, body = data.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            path = lines[0].split()[1].split("?", 1)[0]
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value)
            while len(body) < length:
                more = conn.recv(65536)
                if not more:
                    return
                body += more
            if path == CHAT:
                self._dying_answer(conn)
                return
            reply, status = (openai_models(["m"]), "200 OK") if path == "/v1/models" else \
                (b'{"error":"not found"}', "404 Not Found")
            conn.sendall(b"HTTP/1.1 %s\r\nContent-Type: application/json\r\nConnection: close\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (status.encode(), len(reply), reply))
        except OSError:
            pass
        finally:
            conn.close()

    def _dying_answer(self, conn):
        with self._lock:
            self.chats += 1
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        for piece in self.pieces:
            conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
        if self.partial:
            # A chunk that announces more than ever comes.
            conn.sendall(b"%x\r\n%s" % (len(self.partial) + 100, self.partial))
        self.sent.set()
        self._die.wait(30)
        if self.how == "rst":
            # Linger on with a zero time: close() sends a reset, not a FIN.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        else:
            conn.shutdown(socket.SHUT_RDWR)

    def close(self):
        self._die.set()
        self._listener.close()


class EngineDiesMidStream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_harness()
        cls.dying = DyingEngine()
        cls.healthy = MockEngine()
        cls.healthy.route("/v1/models", body=openai_models(["m"]))
        cls.answer = sse_pieces(["all ", "of ", "it"])
        cls.healthy.stream(CHAT, cls.answer)
        cls.h = Harness(args=["--port", "0"], engines={"engines": [
            engine_entry(cls.dying, "dying"), engine_entry(cls.healthy, "healthy")]})

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()
        cls.dying.close()
        cls.healthy.close()

    def test_a_broken_stream_is_not_passed_off_as_a_complete_answer(self):
        pieces = sse_pieces(["The answer ", "was cut ", "off"], done=False)
        whole = b"".join(pieces)
        cases = [
            ("connection closed after whole pieces", "fin", b""),
            ("connection reset after whole pieces", "rst", b""),
            ("connection closed inside a chunk", "fin", b'data: {"choices":[{"ind'),
        ]
        for name, how, partial in cases:
            with self.subTest(name):
                self.dying.arm(pieces, how, partial)
                client = StreamClient(self.h.port, self.h.token, {"engine_id": "dying"})
                try:
                    # What the engine sent arrives before it dies.
                    client.sock.settimeout(30)
                    got = client.read_until(lambda b: len(b) >= len(whole))
                    self.assertEqual(client.status, 200)
                    self.assertEqual(got[:len(whole)], whole)
                    self.assertTrue(self.dying.sent.wait(10))
                    self.dying.die()
                    end = read_to_the_end(client)
                    self.assertNotEqual(
                        end, "clean end",
                        "the engine's stream broke, yet the harness ended the chunked reply with "
                        "its terminating chunk, so the client takes the truncated answer for a "
                        "complete one (body %r)" % client.body[-80:])
                    # Nothing of the harness's own is appended: the body is what
                    # the engine sent, at most up to where it broke off.
                    self.assertTrue(client.body.startswith(whole), client.body[-80:])
                    self.assertTrue(partial.startswith(client.body[len(whole):]),
                                    "bytes after the engine's pieces: %r" % client.body[len(whole):])
                finally:
                    client.close()
        # The harness keeps serving: a chat to a healthy engine goes through.
        self.assertTrue(self.h.alive())
        ok, what = complete_chat(self.h, "healthy", b"".join(self.answer))
        self.assertTrue(ok, "the chat after the broken streams failed: %r" % (what,))
        self.assertEqual(self.dying.chats, len(cases))


# ------------------------------------------------------ a relay that drops

class RelayDropsEveryFewSeconds(unittest.TestCase):
    HOLD = 2.0      # seconds each connection stays up before the peer drops it
    DROPS = 5

    @classmethod
    def setUpClass(cls):
        require_harness()
        require_node()
        cls.engine = MockEngine()
        cls.engine.route("/v1/models", body=openai_models(["m"]))
        cls.engine.route(CHAT, body=json.dumps({"choices": [{"message": {"content": "fine"}}]}))
        cls.held = MockEngine()  # answers only on release()
        cls.held.route("/v1/models", body=openai_models(["h"]))
        cls.held_route = cls.held.stream(
            CHAT, [json.dumps({"choices": [{"message": {"content": "late"}}]}).encode()],
            content_type="application/json", hold_after=0)
        cls.peer = RelayPeer()
        cls.h = relay_harness("ws://127.0.0.1:%d/ws" % cls.peer.port, code="FLT1", engines={
            "engines": [engine_entry(cls.engine, "ok"), engine_entry(cls.held, "held")]})

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()
        cls.peer.close()
        cls.engine.close()
        cls.held.close()

    def connected(self):
        return self.h.status()["relay_connected"]

    def exchange(self, conn, tag, since):
        """A burst of pings and chats on `conn`; every one must be answered."""
        expected = {}
        for i in range(3):
            expected["p%s.%d" % (tag, i)] = '{"id":"p%s.%d","type":"pong"}' % (tag, i)
            expected["c%s.%d" % (tag, i)] = ('{"engine":"ok","id":"c%s.%d","model":"m","text":"fine",'
                                             '"type":"answer"}' % (tag, i))
        for rid in expected:
            kind = "ping" if rid.startswith("p") else "chat"
            extra = ',"engine_id":"ok"' if kind == "chat" else ""
            self.peer.send('{"type":"%s","id":"%s"%s}' % (kind, rid, extra), conn)
        for rid, reply in expected.items():
            self.assertEqual(self.peer.reply_to(conn, rid, since=since), reply,
                             "message %s sent on a link that stayed up" % rid)
        return len(expected)

    def test_link_recovers_after_every_drop(self):
        start = time.monotonic()
        mark = 0
        answered = 0
        for cycle in range(self.DROPS + 1):
            conn = self.peer.wait_connection(30, mark)
            cid = conn["id"]
            self.assertEqual(self.peer.wait_message(cid, since=mark)["data"], hello("FLT1"))
            self.assertTrue(wait_until(self.connected, 15),
                            "relay_connected stayed false on connection %d" % cid)
            if cycle == 2:
                # The chat that was in flight when the last link dropped may
                # now finish; its answer goes out on this link or is lost.
                self.held_route.release()
            # Traffic until the connection has been up for HOLD seconds.
            burst = 0
            while True:
                answered += self.exchange(cid, "%d.%d" % (cycle, burst), mark)
                burst += 1
                if time.monotonic() - conn["t"] >= self.HOLD or cycle == self.DROPS:
                    break
                threading.Event().wait(0.3)  # pacing between bursts
            if cycle == self.DROPS:
                break
            if cycle == 1:
                # A chat still waiting for its engine when the link drops.
                calls = len(self.held.requests_for(CHAT))
                self.peer.send('{"type":"chat","id":"inflight","engine_id":"held"}', cid)
                self.assertTrue(wait_until(lambda: len(self.held.requests_for(CHAT)) > calls, 15))
            # Every other drop also turns the harness away for a moment, so
            # that the disconnected state lasts long enough to be seen.
            turn_away = cycle % 2 == 1
            mark = self.peer.mark()
            if turn_away:
                self.peer.command(reject=503)
            self.peer.command(id=cid, drop=True)
            closed = self.peer.wait(lambda e: e["event"] == "close" and e["id"] == cid, 30, mark)
            if turn_away:
                self.assertTrue(wait_until(lambda: not self.connected(), 15),
                                "relay_connected stayed true after the link dropped")
                self.peer.command(reject=0)
            else:
                again = self.peer.wait_connection(30, mark)
                gap = again["t"] - closed["t"]
                # About 1 s; the margin covers the peer's events being read late.
                self.assertGreater(gap, 0.6, "redialled without the pause after a drop")
                self.assertLess(gap, 10)
        took = time.monotonic() - start
        inflight = [d for e in self.peer.events if e["event"] == "message"
                    for d in [e["data"]] if '"id":"inflight"' in d]
        print("\n# relay: %d drops in %.1f s, %d messages answered, in-flight chat answered %d time(s)"
              % (self.DROPS, took, answered, len(inflight)), flush=True)
        self.assertLessEqual(len(inflight), 1)
        self.assertTrue(self.h.alive())
        self.assertEqual(self.h.get("/healthz", token=None)[0], 200)


# ------------------------------------------------- a client that barely reads

class SlowReader(unittest.TestCase):
    PIECE = ("data: " + "x" * (64 * 1024 - 8) + "\n\n").encode()
    # Far more than every socket buffer between the engine and the client can
    # hold, so the engine is still sending when the client hangs up.
    PIECES = 1024

    @classmethod
    def setUpClass(cls):
        require_harness()
        cls.big = MockEngine()
        cls.big.route("/v1/models", body=openai_models(["m"]))
        cls.big_route = cls.big.stream(CHAT, [cls.PIECE] * cls.PIECES)
        cls.fast = MockEngine()
        cls.fast.route("/v1/models", body=openai_models(["m"]))
        cls.answer = sse_pieces(["quick ", "answer"])
        cls.fast.stream(CHAT, cls.answer)
        cls.h = Harness(args=["--port", "0"], engines={"engines": [
            engine_entry(cls.big, "big"), engine_entry(cls.fast, "fast")]})
        cls.pid = cls.h.proc.pid

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()
        cls.big.close()
        cls.fast.close()

    def test_one_byte_a_second_holds_up_nobody(self):
        idle_threads, idle_sockets = quiet_counts(self.pid)
        body = json.dumps({"engine_id": "big"}).encode()
        slow = socket.socket()
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.settimeout(30)
        slow.connect(("127.0.0.1", self.h.port))
        slow.sendall(b"POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QUVA-Token: %s\r\n"
                     b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                     % (self.h.token.encode(), len(body), body))
        stop = threading.Event()
        got = bytearray()

        def read_slowly():
            while not stop.is_set():
                try:
                    data = slow.recv(1)
                except OSError:
                    return
                if not data:
                    return
                got.extend(data)
                stop.wait(1.0)  # the pace of this client, not a wait for anything

        reader = threading.Thread(target=read_slowly, daemon=True)
        reader.start()
        try:
            # The engine has started the answer that the client barely reads.
            self.assertTrue(wait_until(lambda: self.big.requests_for(CHAT), 30), "no chat reached the engine")
            started = time.monotonic()
            samples = []
            for i in range(200):
                path, token = ("/healthz", None) if i % 2 == 0 else ("/api/status", self.h.token)
                took, status = timed_get(self.h.port, path, token)
                self.assertEqual(status, 200, path)
                samples.append(took)
            ok, what = complete_chat(self.h, "fast", b"".join(self.answer))
            self.assertTrue(ok, "a chat beside the slow reader failed: %r" % (what,))
            # A few seconds of slow reading in all.
            wait_until(lambda: time.monotonic() - started >= 3 and len(got) >= 3, 30, 0.1)
            head = b"HTTP/1.1 200 "
            self.assertEqual(bytes(got[:len(head)]), head[:len(got)], "the slow client's reply")
            self.assertFalse(self.big_route.done.is_set(),
                             "the engine sent its whole answer to a client that read %d bytes: "
                             "the harness buffered it instead of letting the engine wait" % len(got))
            p99 = report_latency("healthz and status beside a client reading 1 byte/s", samples)
            self.assertLess(p99, LATENCY_BOUND)
        finally:
            stop.set()
            hung_up = time.monotonic()
            slow.close()
            reader.join(10)
        self.assertTrue(self.big_route.client_closed.wait(10),
                        "the engine's connection stayed open after the client hung up")
        print("# engine saw its connection closed %.2f s after the client hung up"
              % (time.monotonic() - hung_up), flush=True)
        self.assertTrue(wait_until(lambda: threads_of(self.pid) <= idle_threads
                                   and sockets_of(self.pid) <= idle_sockets, 30, 0.1),
                        "threads %d (idle %d), sockets %d (idle %d)" % (
                            threads_of(self.pid), idle_threads, sockets_of(self.pid), idle_sockets))
        self.assertTrue(self.h.alive())


# ------------------------------------------------ a thousand idle connections

class ThousandIdleConnections(unittest.TestCase):
    COUNT = 1000

    @classmethod
    def setUpClass(cls):
        require_harness()
        # Our own sockets plus the harness's (it inherits this limit).
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 4096
        if soft < want and (hard == resource.RLIM_INFINITY or hard >= want):
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        cls.eng = MockEngine()
        cls.eng.route("/v1/models", body=openai_models(["m"]))
        cls.answer = sse_pieces(["still ", "here"])
        cls.eng.stream(CHAT, cls.answer)
        cls.h = Harness(args=["--port", "0"], engines={"engines": [engine_entry(cls.eng, "mock")]})
        cls.pid = cls.h.proc.pid

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()
        cls.eng.close()

    def harness_fd_limit(self):
        with open("/proc/%d/limits" % self.pid) as f:
            for line in f:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
        raise AssertionError("no open-files limit in /proc/%d/limits" % self.pid)

    def test_idle_connections_hold_up_nobody_and_leave_nothing(self):
        limit = self.harness_fd_limit()
        print("\n# harness open-files limit: %d" % limit, flush=True)
        if limit < self.COUNT + 64:
            self.skipTest("the harness may open only %d files, too few for %d connections"
                          % (limit, self.COUNT))
        # The baseline is taken once a first chat has come and gone.
        ok, what = complete_chat(self.h, "mock", b"".join(self.answer))
        self.assertTrue(ok, what)
        idle_threads, idle_sockets = quiet_counts(self.pid)

        conns = []
        try:
            # Half have finished a request and wait on keep-alive; half have
            # sent nothing yet. The silent ones come last, so that their
            # header time limit is still far off while we measure.
            for i in range(self.COUNT):
                s = socket.create_connection(("127.0.0.1", self.h.port), timeout=30)
                conns.append(s)
                if i < self.COUNT // 2:
                    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            for s in conns[:self.COUNT // 2]:
                reply = b""
                while b"\r\n\r\n" not in reply:
                    data = s.recv(4096)
                    self.assertTrue(data, "a keep-alive connection was closed")
                    reply += data
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply[:100])
            opened = time.monotonic()
            self.assertTrue(wait_until(lambda: threads_of(self.pid) >= idle_threads + self.COUNT, 30),
                            "the harness has %d threads for %d connections (idle %d)"
                            % (threads_of(self.pid), self.COUNT, idle_threads))

            samples = []
            for _ in range(300):
                took, status = timed_get(self.h.port, "/healthz")
                self.assertEqual(status, 200)
                samples.append(took)
            ok, what = complete_chat(self.h, "mock", b"".join(self.answer))
            self.assertTrue(ok, "a chat beside %d idle connections failed: %r" % (self.COUNT, what))
            # Still all there, unless the measurement ran into the header time
            # limit of the silent ones (10 s) on a very slow machine.
            if time.monotonic() - opened < 8:
                self.assertGreaterEqual(sockets_of(self.pid), idle_sockets + self.COUNT)
            p99 = report_latency("healthz beside %d idle connections" % self.COUNT, samples)
            self.assertLess(p99, LATENCY_BOUND)
        finally:
            for s in conns:
                s.close()
        self.assertTrue(wait_until(lambda: threads_of(self.pid) <= idle_threads
                                   and sockets_of(self.pid) <= idle_sockets, 30, 0.1),
                        "threads %d (idle %d), sockets %d (idle %d) after closing them all" % (
                            threads_of(self.pid), idle_threads, sockets_of(self.pid), idle_sockets))
        self.assertTrue(self.h.alive())
        self.assertEqual(self.h.get("/healthz", token=None)[0], 200)


if __name__ == "__main__":
    # Status scans probe the built-in engine ports: in a network namespace of
    # our own, nothing else on the machine answers there and skews the figures.
    private_network()
    unittest.main()
