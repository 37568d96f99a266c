"""The serving harness: console routes, the token guard, the status object,
port choice and bad input."""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quva_harness import (VERSION, LOG_PREFIX, Harness, MockEngine, engine_entry,  # noqa: E402
                          openai_models, require_harness, wait_until)

HEALTH = ('{"ok":true,"version":"%s"}' % VERSION).encode()
STATUS_KEYS = ["engines", "mode", "pair_code", "port", "portal", "relay_connected",
               "relay_url", "version", "warnings"]


def ordered(body):
    return json.loads(body, object_pairs_hook=lambda pairs: pairs)


def hold_ports(start, count):
    """Listening sockets on start..start+count-1, or None if one is taken."""
    held = []
    try:
        for p in range(start, start + count):
            s = socket.socket()
            held.append(s)
            s.bind(("127.0.0.1", p))
            s.listen(1)
        return held
    except OSError:
        for s in held:
            s.close()
        return None


def hold_free_run(count, extra_free=0):
    """Holds `count` consecutive ports and checks that `extra_free` ports after
    them are free; gives (first port, sockets)."""
    for _ in range(50):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            start = probe.getsockname()[1]
        if start + count + extra_free > 65535:
            continue
        held = hold_ports(start, count)
        if held is None:
            continue
        spare = hold_ports(start + count, extra_free) if extra_free else []
        if spare is None:
            for s in held:
                s.close()
            continue
        for s in spare:
            s.close()
        return start, held
    raise unittest.SkipTest("no run of free ports found")


def raw_exchange(port, data, timeout=15):
    """Sends raw bytes; gives whatever came back before the server closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except OSError:
            pass
        chunks = []
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                chunks.append(b)
                if b"\r\n\r\n" in b"".join(chunks):
                    break
        except OSError:
            pass
        return b"".join(chunks)


class Console(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_harness()
        cls.eng = MockEngine()
        cls.eng.route("/v1/models", body=openai_models(["m1"]))
        cls.h = Harness(args=["--port", "0", "--portal-url", "http://127.0.0.1:1/elsewhere/"],
                        engines={"engines": [engine_entry(cls.eng, "mock", name="Mock")]})

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()
        cls.eng.close()

    def test_page_and_health(self):
        for path in ["/", "/nowhere", "/api/scan", "/api/chat", "/healthz/"]:
            with self.subTest(path=path):
                code, hdrs, body = self.h.get(path, token=None)
                self.assertEqual(code, 200)
                self.assertEqual(hdrs["Content-Type"], "text/html; charset=utf-8")
                self.assertEqual(hdrs["Cache-Control"], "no-store")
                self.assertEqual(hdrs["X-Frame-Options"], "DENY")
                self.assertIn("frame-ancestors 'none'", hdrs["Content-Security-Policy"])
                self.assertIn(self.h.token.encode(), body)
                self.assertNotIn(b"{{TOKEN}}", body)
                self.assertNotIn(b"{{VERSION}}", body)
        code, hdrs, body = self.h.get("/healthz", token=None)
        self.assertEqual((code, body), (200, HEALTH))
        self.assertEqual(hdrs["Content-Type"], "application/json")
        self.assertIsNone(hdrs["Cache-Control"])
        code, hdrs, body = self.h.request("HEAD", "/healthz", token=None)
        self.assertEqual((code, body), (200, b""))

    def test_guard(self):
        token = self.h.token
        refused = [None, "", "wrong", token.upper(), token[:-1], token + "0"]
        for sent in refused:
            for method, path in [("GET", "/api/status"), ("POST", "/api/scan"),
                                 ("POST", "/api/launch"), ("POST", "/api/chat")]:
                with self.subTest(token=sent, path=path):
                    code, hdrs, body = self.h.request(method, path, body=b"{}" if method == "POST" else None,
                                                      token=sent)
                    self.assertEqual((code, body), (403, b"forbidden\n"))
                    self.assertEqual(hdrs["Content-Type"], "text/plain; charset=utf-8")
                    self.assertEqual(hdrs["X-Content-Type-Options"], "nosniff")
        code, _, _ = self.h.get("/api/status", token=None, headers={"x-quva-token": token})
        self.assertEqual(code, 200)

    def test_method_not_allowed_and_redirects(self):
        cases = [("POST", "/api/status", "GET, HEAD"), ("POST", "/", "GET, HEAD"),
                 ("OPTIONS", "/api/chat", "GET, HEAD, POST"), ("PUT", "/api/scan", "GET, HEAD, POST"),
                 ("DELETE", "/healthz", "GET, HEAD")]
        for method, path, allow in cases:
            with self.subTest(method=method, path=path):
                code, hdrs, body = self.h.request(method, path, token=None,
                                                  headers={"Origin": "http://evil.example"})
                self.assertEqual((code, hdrs["Allow"], body), (405, allow, b"Method Not Allowed\n"))
                self.assertFalse([k for k in hdrs if k.lower().startswith("access-control")])
        for path, location in [("/a/../healthz", "/healthz"), ("//healthz", "/healthz"),
                               ("/./api/status?x=1", "/api/status?x=1")]:
            with self.subTest(path=path):
                code, hdrs, _ = self.h.get(path, token=None)
                self.assertEqual((code, hdrs["Location"]), (301, location))

    def test_status_object(self):
        first = None
        for method in ["GET /api/status", "POST /api/scan"]:
            verb, path = method.split()
            for body in ([None] if verb == "GET" else [None, b"anything", b'{"x":1}']):
                with self.subTest(route=method, body=body):
                    code, hdrs, raw = self.h.request(verb, path, body=body)
                    self.assertEqual(code, 200)
                    self.assertEqual(hdrs["Content-Type"], "application/json")
                    self.assertEqual(hdrs["Cache-Control"], "no-store")
                    self.assertTrue(raw.endswith(b"}\n") and b"\n" not in raw[:-1])
                    self.assertEqual([k for k, _ in ordered(raw)], STATUS_KEYS)
                    doc = json.loads(raw)
                    first = first or doc
                    self.assertEqual(doc["mode"], "local")
                    self.assertEqual(doc["port"], self.h.port)
                    self.assertEqual(doc["version"], VERSION)
                    self.assertEqual(doc["pair_code"], "")
                    self.assertEqual(doc["relay_url"], "")
                    self.assertIs(doc["relay_connected"], False)
                    self.assertIsNone(doc["warnings"])
                    self.assertNotEqual(doc["portal"], "http://127.0.0.1:1/elsewhere/")
                    self.assertTrue(doc["portal"].startswith("https://"), doc["portal"])
                    mock = [e for e in doc["engines"] if e["id"] == "mock"]
                    self.assertEqual(len(mock), 1)
                    self.assertEqual((mock[0]["running"], mock[0]["models"], mock[0]["name"]),
                                     (True, ["m1"], "Mock"))
                    self.assertEqual(doc["engines"][0]["id"], first["engines"][0]["id"])
        self.assertNotIn(self.h.token, "\n".join(self.h.lines))

    def test_other_users_are_refused(self):
        # The tests run as root; "nobody" plays another account of the
        # machine, which reaches 127.0.0.1 just as well.
        if os.geteuid() != 0 or not shutil.which("runuser") or not shutil.which("curl"):
            self.skipTest("needs root, runuser and curl to connect as another user")
        base = "http://127.0.0.1:%d" % self.h.port
        for path in ["/", "/healthz", "/api/status", "/api/scan", "/anything"]:
            with self.subTest(path=path):
                # The right token and Host: only the user differs.
                p = subprocess.run(
                    ["runuser", "-u", "nobody", "--", "curl", "-q", "-sS", "--noproxy", "*",
                     "-D", "-", "-H", "X-QUVA-Token: " + self.h.token, base + path],
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
                self.assertEqual(p.returncode, 0, p.stderr)
                head, _, body = p.stdout.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 403 "), head)
                self.assertIn(b"\r\nConnection: close", head)
                self.assertIn(b"\r\nX-Content-Type-Options: nosniff", head)
                self.assertEqual(body, b"forbidden\n")
                self.assertNotIn(self.h.token.encode(), p.stdout)
                code, _, _ = self.h.get(path)  # the harness's own user
                self.assertEqual(code, 200)
        # The owner was found every time: nothing was served on a guess.
        self.assertFalse([l for l in self.h.lines if "cannot tell which user" in l], self.h.lines)
        self.assertTrue(self.h.alive())

    def test_bad_input_keeps_serving(self):
        port = self.h.port
        reply = raw_exchange(port, b"THIS IS NOT HTTP\r\n\r\n")
        self.assertTrue(reply == b"" or reply.startswith(b"HTTP/1.1 400"), reply[:100])
        big = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * (2 * 1024 * 1024) + b"\r\n\r\n"
        reply = raw_exchange(port, big)
        self.assertTrue(reply == b"" or reply.startswith(b"HTTP/1.1 431"), reply[:100])
        # A half-sent request that the client abandons.
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(b"POST /api/scan HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n")
        code, _, body = self.h.post("/api/scan", b"x" * (10 * 1024 * 1024), timeout=60)
        self.assertEqual(code, 200)
        self.assertEqual(json.loads(body)["port"], port)
        self.assertTrue(self.h.alive())
        self.assertEqual(self.h.get("/healthz", token=None)[2], HEALTH)

    def test_config_problems_are_warnings(self):
        def folder_in_its_place():
            os.remove(self.h.config_path)
            os.mkdir(self.h.config_path)

        cases = [
            (folder_in_its_place, "read %s: is a directory" % self.h.config_path),
            (lambda: self.h.write_engines('{"engines": [}'), "engines.json: "),
        ]
        try:
            for make, warning in cases:
                with self.subTest(warning=warning):
                    make()
                    doc = self.h.status()
                    self.assertEqual(len(doc["warnings"]), 1)
                    self.assertTrue(doc["warnings"][0].startswith(warning), doc["warnings"])
                    self.assertEqual(len(doc["engines"]), 5)
                    self.assertTrue(self.h.alive())
                    if os.path.isdir(self.h.config_path):
                        os.rmdir(self.h.config_path)
        finally:
            if os.path.isdir(self.h.config_path):
                os.rmdir(self.h.config_path)
            self.h.write_engines({"engines": [engine_entry(self.eng, "mock", name="Mock")]})
        self.assertIsNone(self.h.status()["warnings"])


class Ports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_harness()

    def test_busy_port_steps_up(self):
        start, held = hold_free_run(1, extra_free=1)
        try:
            with Harness(args=["--port", str(start)]) as h:
                self.assertEqual(h.port, start + 1)
                self.assertEqual(h.status()["port"], start + 1)
                h.wait_log(r"Local UI fallback: http://127\.0\.0\.1:%d/$" % (start + 1))
        finally:
            for s in held:
                s.close()

    def test_all_ports_busy(self):
        start, held = hold_free_run(20)
        try:
            h = Harness(args=["-port=%d" % start], wait_ready=False)
            try:
                rc = h.wait_exit(60)
                self.assertEqual(rc, 1)
                want = "QUVA Connect: cannot bind loopback: no free loopback port from %d" % start
                lines = [l for l in h.lines if want in l]
                self.assertEqual(len(lines), 1, h.lines)
                self.assertTrue(LOG_PREFIX.match(lines[0]), lines[0])
                self.assertEqual(lines[0][len("2006/01/02 15:04:05 "):], want)
            finally:
                h.stop()
        finally:
            for s in held:
                s.close()

    def test_port_zero(self):
        with Harness(args=["--port=0"]) as h:
            self.assertNotEqual(h.port, 0)
            self.assertEqual(h.status()["port"], h.port)
            self.assertEqual(h.get("/healthz", token=None)[2], HEALTH)
            lines = [l for l in h.lines if l.strip()]
            self.assertTrue(all(LOG_PREFIX.match(l) for l in lines), lines)
            self.assertEqual(lines[0][20:], "QUVA Connect " + VERSION)
            self.assertTrue(wait_until(lambda: len(h.lines) >= 4, 10))


if __name__ == "__main__":
    unittest.main()
