"""quva-connect --scan-only against mock engines declared in engines.json."""

import json
import os
import shutil
import stat
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quva_harness import (VERSION, BUILTIN_PORTS, MockEngine, engine_entry, ollama_tags,  # noqa: E402
                          openai_models, port_is_listening, private_network, require_harness,
                          run_scan_only)

BUILTIN_ORDER = ["lmstudio", "vllm", "openai-8080", "openai-8081", "ollama"]


def go_json(value):
    """The harness's indented JSON: two spaces, and <, >, & escaped."""
    text = json.dumps(value, indent=2, ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def builtins_down():
    return not any(port_is_listening(p) for p in BUILTIN_PORTS.values())


def refused(url):
    return 'Get "%s": connection refused' % url


def scan(engines=None, **kw):
    rc, out, err = run_scan_only(engines=engines, **kw)
    if rc != 0:
        raise AssertionError("scan-only exited %d: %s" % (rc, err))
    return json.loads(out), out, err


def by_id(doc):
    out = {}
    for e in doc["engines"]:
        out.setdefault(e["id"], e)
    return out


class ScanOnly(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_harness()

    def test_output_bytes(self):
        if not builtins_down():
            self.skipTest("a built-in engine port is in use on this machine")
        with MockEngine() as eng:
            eng.route("/v1/models", body=openai_models(["m1", "m2", "m1"]))
            entry = engine_entry(eng, "mine", path="/v1/", name="<b>&", launch_label="run <x>")
            rc, out, err = run_scan_only({"engines": [entry]})
            models_requests = eng.requests_for("/v1/models")

        self.assertEqual(rc, 0, err)
        builtins = {
            "lmstudio": ("LM Studio", "lmstudio", 1234, ""),
            "vllm": ("vLLM", "vllm", 8000, ""),
            "openai-8080": ("OpenAI-compatible :8080", "openai", 8080, ""),
            "openai-8081": ("OpenAI-compatible :8081", "openai", 8081, ""),
            "ollama": ("Ollama", "ollama", 11434, "ollama serve"),
        }
        engines = [{
            "id": "mine", "name": "<b>&", "kind": "custom",
            "base_url": eng.url + "/v1", "port": eng.port, "running": True,
            "models": ["m1", "m2"], "detail": "2 model(s) ready",
            "launchable": False, "launch_label": "run <x>",
        }]
        for bid in BUILTIN_ORDER:
            name, kind, port, label = builtins[bid]
            base = "http://127.0.0.1:%d" % port
            # A stopped Ollama is reported by its own tags listing.
            detail = refused(base + ("/api/tags" if bid == "ollama" else "/v1/models"))
            engines.append({
                "id": bid, "name": name, "kind": kind, "base_url": base + "/v1",
                "port": port, "running": False, "models": None, "detail": detail,
                "launchable": False, "launch_label": label,
            })
        expected = go_json({"engines": engines, "version": VERSION, "warnings": None}) + "\n"
        self.assertEqual(out.decode("utf-8"), expected)
        self.assertIn(b"\\u003cb\\u003e\\u0026", out)

        self.assertEqual(len(models_requests), 1)
        self.assertEqual(models_requests[0].method, "GET")
        self.assertIsNone(models_requests[0].headers.get("Authorization"))
        self.assertEqual(models_requests[0].body, b"")

    def test_builtins_without_config(self):
        doc, _, _ = scan()
        self.assertIsNone(doc["warnings"])
        self.assertEqual(doc["version"], VERSION)
        self.assertEqual(sorted(e["id"] for e in doc["engines"]), sorted(BUILTIN_ORDER))
        keys = [(not e["running"], e["port"]) for e in doc["engines"]]
        self.assertEqual(keys, sorted(keys))
        for e in doc["engines"]:
            self.assertEqual(list(e), ["id", "name", "kind", "base_url", "port", "running",
                                       "models", "detail", "launchable", "launch_label"])
            if not port_is_listening(e["port"]):
                self.assertFalse(e["running"], e)
                self.assertIsNone(e["models"], e)
                self.assertIn("connection refused", e["detail"])
        if builtins_down():
            self.assertEqual([e["id"] for e in doc["engines"]], BUILTIN_ORDER)

    def test_builtin_key_setting(self):
        if port_is_listening(8080):
            self.skipTest("port 8080 is in use on this machine")
        try:
            eng = MockEngine(port=8080)
        except OSError:
            self.skipTest("port 8080 cannot be bound")
        with eng:
            eng.route("/v1/models", body=openai_models(["k"]))
            for env, want in [(None, "Bearer vexum"),
                              ({"QUVA_OPENAI_8080_API_KEY": "sk-mine"}, "Bearer sk-mine"),
                              ({"QUVA_OPENAI_8080_API_KEY": ""}, None)]:
                with self.subTest(env=env):
                    eng.requests.clear()
                    doc, out, err = scan(env=env)
                    got = eng.requests_for("/v1/models")
                    self.assertEqual(len(got), 1)
                    self.assertEqual(got[0].headers.get("Authorization"), want)
                    self.assertTrue(by_id(doc)["openai-8080"]["running"])
                    self.assertNotIn(b"sk-mine", out)
                    self.assertNotIn("sk-mine", err)
                    self.assertNotIn(b"vexum", out)

    def test_malformed_config(self):
        for content in ['{"engines": [', '\ufeff{}', '{"engines":[{"id":"a","base_url":"http://x","port":"1"}]}']:
            with self.subTest(content=content):
                doc, _, _ = scan(engines=content)
                self.assertEqual(sorted(e["id"] for e in doc["engines"]), sorted(BUILTIN_ORDER))
                self.assertIsInstance(doc["warnings"], list)
                self.assertEqual(len(doc["warnings"]), 1)
                self.assertTrue(doc["warnings"][0].startswith("engines.json: "), doc["warnings"])

    def test_unreadable_config(self):
        rc, out, err = run_scan_only(engines=None, env={"QUVA_LOCAL_CONFIG": "/"})
        self.assertEqual(rc, 0, err)
        doc = json.loads(out)
        self.assertEqual(doc["warnings"], ["read /: is a directory"])
        self.assertEqual(len(doc["engines"]), 5)

    def test_answers(self):
        tmp = tempfile.mkdtemp(prefix="quva-scan-")
        self.addCleanup(shutil.rmtree, tmp, True)
        tool = os.path.join(tmp, "my-engine")
        with open(tool, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(tool, stat.S_IRWXU)
        big = b'{"data":[' + b",".join(b'{"id":"m%07d"}' % i for i in range(150000)) + b"]}"
        self.assertGreater(len(big), 2 * 1024 * 1024)

        with MockEngine() as eng:
            eng.route("/denied/models", status=401, body=b'{"error":"bad key"}')
            eng.route("/text/models", body=b"hello, not json", content_type="text/plain")
            eng.route("/big/models", body=big)
            eng.route("/late/models", body=openai_models(["never"]), delay_body=2.5)
            eng.route("/listing/models", body=json.dumps({
                "data": [{"id": "a"}, {"id": "a"}, {"id": ""}],
                "models": [{"name": "b", "id": ""}, {"name": "x", "id": "a"}]}).encode())
            eng.route("/old/v1/models", status=404)
            eng.route("/old/api/tags", body=ollama_tags(["llama3:8b", "qwen:7b"]))
            eng.route("/new/v1/models", body=openai_models(["llama3:8b"]))
            eng.route("/new/api/tags", body=ollama_tags(["unused"]))
            eng.route("/oldtext/v1/models", status=500)
            eng.route("/oldtext/api/tags", body=b"plain", content_type="text/plain")
            eng.route("/olddown/v1/models", status=404)
            eng.route("/olddown/api/tags", status=503)
            eng.route("/other/models", status=404)
            eng.route("/other/api/tags", body=ollama_tags(["x"]))
            entries = [
                engine_entry(eng, "denied", "/denied", api_key="wrong-key"),
                engine_entry(eng, "text", "/text"),
                engine_entry(eng, "big", "/big"),
                engine_entry(eng, "late", "/late"),
                engine_entry(eng, "listing", "/listing", command=tool),
                engine_entry(eng, "old", "/old/v1", kind="ollama", api_key="k2"),
                engine_entry(eng, "new", "/new/v1", kind="ollama"),
                engine_entry(eng, "oldtext", "/oldtext/v1", kind="ollama"),
                engine_entry(eng, "olddown", "/olddown/v1", kind="ollama"),
                # Only the exact kind "ollama" gets the second listing.
                engine_entry(eng, "other", "/other/v1", kind="Ollama"),
                {"id": "noscheme", "base_url": "127.0.0.1:%d/v1" % eng.port, "command": "my-engine"},
                {"id": "long", "base_url": "http://127.0.0.1:1/" + "x" * 300, "command": "absent"},
            ]
            doc, out, err = scan({"engines": entries}, path=tmp)
            denied = eng.requests_for("/denied/models")
            old_paths = [r.path for r in eng.requests if r.path.startswith("/old/")]
            old_auth = [r.headers.get("Authorization") for r in eng.requests if r.path.startswith("/old/")]
            new_paths = [r.path for r in eng.requests if r.path.startswith("/new/")]
            other_paths = [r.path for r in eng.requests if r.path.startswith("/other/")]

        got = by_id(doc)
        table = [
            # id, running, detail, models
            ("denied", False, "HTTP 401", None),
            ("text", True, "0 model(s) ready", []),
            ("big", True, "0 model(s) ready", []),
            ("late", True, "0 model(s) ready", []),
            ("listing", True, "2 model(s) ready", ["a", "b"]),
            ("old", True, "2 model(s) ready", ["llama3:8b", "qwen:7b"]),
            ("new", True, "1 model(s) ready", ["llama3:8b"]),
            ("oldtext", True, "0 model(s) ready", None),
            ("olddown", False, "HTTP 503", None),
            ("other", False, "HTTP 404", None),
        ]
        for eid, running, detail, models in table:
            with self.subTest(engine=eid):
                e = got[eid]
                self.assertEqual((e["running"], e["detail"], e["models"]), (running, detail, models))

        self.assertEqual(denied[0].headers.get("Authorization"), "Bearer wrong-key")
        self.assertEqual(old_paths, ["/old/v1/models", "/old/api/tags"])
        self.assertEqual(old_auth, ["Bearer k2", "Bearer k2"])
        self.assertEqual(new_paths, ["/new/v1/models"])
        self.assertEqual(other_paths, ["/other/v1/models"])
        self.assertTrue(got["listing"]["launchable"])
        self.assertFalse(got["noscheme"]["running"])
        self.assertIsNone(got["noscheme"]["models"])
        self.assertTrue(got["noscheme"]["detail"])
        self.assertTrue(got["noscheme"]["launchable"])  # my-engine is on PATH
        self.assertFalse(got["long"]["launchable"])
        long_detail = got["long"]["detail"]
        self.assertEqual(len(long_detail.encode()), 140)
        self.assertTrue(long_detail.startswith('Get "http://127.0.0.1:1/xxxx'), long_detail)
        self.assertNotIn(b"wrong-key", out)
        self.assertNotIn(b"my-engine", out)

        # Running engines first, each group by port.
        keys = [(not e["running"], e["port"]) for e in doc["engines"]]
        self.assertEqual(keys, sorted(keys))

    def test_hung_engines_cost_one_time_limit(self):
        # Five engines that never answer: probed in turn they would take five
        # time limits; probed at once, about one.
        with MockEngine() as eng:
            hung = ["h%d" % i for i in range(5)]
            for h in hung:
                eng.route("/%s/models" % h, body=b"{}", delay_head=30)
            entries = [engine_entry(eng, h, "/" + h) for h in hung]
            started = time.monotonic()
            doc, _, _ = scan({"engines": entries})
            elapsed = time.monotonic() - started
        got = by_id(doc)
        for h in hung:
            self.assertFalse(got[h]["running"])
            self.assertIsNone(got[h]["models"])
            self.assertTrue(got[h]["detail"].startswith('Get "%s/%s/models": ' % (eng.url, h)),
                            got[h]["detail"])
        self.assertLess(elapsed, 4.5, "a scan of hung engines should end near one time limit")

    def test_version_wins(self):
        with MockEngine() as eng:
            eng.route("/v1/models", body=openai_models(["m"]))
            for args in (["--version"], ["-version=true"]):
                with self.subTest(args=args):
                    rc, out, err = run_scan_only({"engines": [engine_entry(eng, "m")]}, args=args)
                    self.assertEqual((rc, out), (0, VERSION.encode() + b"\n"), err)
            self.assertEqual(eng.requests, [])


if __name__ == "__main__":
    # These tests bind built-in engine ports and expect the others down.
    private_network()
    unittest.main()
