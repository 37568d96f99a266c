"""The Windows harness under Wine: version, a scan through the WinHTTP
client, and a serving harness answering a native client."""

import http.client
import json
import os
import tempfile
import unittest

from wine_env import HarnessUnderWine, WinePrefix, unix_to_wine, windows_exe
from quva_harness import VERSION, MockEngine, engine_entry, openai_models, wait_until



class WineHarness(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.exe = windows_exe("quva-connect.exe")
        cls.wine = WinePrefix()
        cls.tmp = tempfile.mkdtemp(prefix="quva-wine-cfg-")

    @classmethod
    def tearDownClass(cls):
        cls.wine.close()

    def config(self, engines):
        path = os.path.join(self.tmp, "engines.json")
        with open(path, "w") as f:
            json.dump(engines, f)
        return {"QUVA_LOCAL_CONFIG": unix_to_wine(path)}

    def test_version(self):
        p = self.wine.run([self.exe, "--version", "--scan-only"])
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout, VERSION.encode() + b"\n")

    def test_scan_only_reaches_a_mock_engine(self):
        with MockEngine() as eng:
            eng.route("/v1/models", body=openai_models(["m<1>", "m2"]))
            env = self.config({"engines": [engine_entry(eng, "mock")]})
            p = self.wine.run([self.exe, "--scan-only"], env=env)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertNotIn(b"\r\n", p.stdout)
        out = json.loads(p.stdout)
        self.assertIsNone(out["warnings"])
        mock = [e for e in out["engines"] if e["id"] == "mock"][0]
        self.assertTrue(mock["running"])
        self.assertEqual(mock["models"], ["m<1>", "m2"])
        self.assertEqual(mock["detail"], "2 model(s) ready")
        self.assertIn(b"m\\u003c1\\u003e", p.stdout)
        # The first engine listed is the running one.
        self.assertEqual(out["engines"][0]["id"], "mock")

    def test_serving_harness_answers_native_client(self):
        with MockEngine() as eng:
            eng.route("/v1/models", body=openai_models(["a"]))
            env = self.config({"engines": [engine_entry(eng, "mock")]})
            h = HarnessUnderWine(self.wine, self.exe, ["--no-browser", "--port", "0", "--relay-url="], env=env)
            try:
                port, token = h.port_and_token()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                conn.request("GET", "/healthz")
                r = conn.getresponse()
                self.assertEqual((r.status, r.read()), (200, ('{"ok":true,"version":"%s"}' % VERSION).encode()))
                conn.request("GET", "/api/status", headers={"X-QUVA-Token": token})
                r = conn.getresponse()
                self.assertEqual(r.status, 200)
                status = json.loads(r.read())
                self.assertEqual(status["port"], port)
                self.assertEqual(status["engines"][0]["id"], "mock")
                self.assertTrue(status["engines"][0]["running"])
                conn.request("GET", "/api/status")
                r = conn.getresponse()
                self.assertEqual((r.status, r.read()), (403, b"forbidden\n"))
                conn.close()
                # The page forbids framing by headers.
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                conn.request("GET", "/")
                r = conn.getresponse()
                r.read()
                self.assertEqual(r.status, 200)
                self.assertEqual(r.getheader("X-Frame-Options"), "DENY")
                self.assertIn("frame-ancestors 'none'", r.getheader("Content-Security-Policy"))
                conn.close()
                # Every connection has been checked for its user. Wine names no
                # owning process for a connection (PID 0) and no user for any
                # process, so the owner is unknown: the connection is served
                # and that is logged once, however many connections came.
                unknown = [l for l in h.lines if "console: cannot tell which user opened a connection" in l]
                self.assertEqual(len(unknown), 1, h.lines)
            finally:
                h.stop()


if __name__ == "__main__":
    unittest.main()
