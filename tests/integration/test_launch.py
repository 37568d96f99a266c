"""POST /api/launch: a small engine program of the test's own records how it
was started (arguments, working folder, standard streams, session), and the
replies for bad bodies, unknown and unlaunchable engines and start failures."""

import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from quva_harness import Harness, require_harness, wait_until  # noqa: E402

NOT_LAUNCHABLE = "engine is not launchable from QUVA Connect; start it manually"

# Records its start in RECORD_DIR/<pid>.json, then, when asked to, stays
# alive until the test drops a "go" file (to show it outlives the harness).
ENGINE_SCRIPT = """#!%(python)s
import json, os, sys, time
record_dir = %(record_dir)r
info = {
    "argv": sys.argv[1:],
    "cwd": os.getcwd(),
    "fds": [os.readlink("/proc/self/fd/%%d" %% i) for i in range(3)],
    "sid": os.getsid(0),
    "pid": os.getpid(),
}
tmp = os.path.join(record_dir, ".%%d.tmp" %% os.getpid())
with open(tmp, "w") as f:
    json.dump(info, f)
os.rename(tmp, os.path.join(record_dir, "%%d.json" %% os.getpid()))
if "--wait-for-go" in sys.argv:
    go = os.path.join(record_dir, "go")
    end = time.monotonic() + 60
    while not os.path.exists(go) and time.monotonic() < end:
        time.sleep(0.05)
    with open(os.path.join(record_dir, "survived"), "w") as f:
        f.write("yes")
"""


def ordered_keys(body):
    return [k for k, _ in json.loads(body, object_pairs_hook=lambda pairs: pairs)]


class Launch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_harness()
        cls.tmp = tempfile.mkdtemp(prefix="quva-launch-")
        cls.records = os.path.join(cls.tmp, "records")
        os.makedirs(cls.records)
        cls.script = os.path.join(cls.tmp, "fake engine")
        with open(cls.script, "w") as f:
            f.write(ENGINE_SCRIPT % {"python": sys.executable, "record_dir": cls.records})
        os.chmod(cls.script, 0o755)
        cls.workdir = os.path.join(cls.tmp, "work dir ü")
        os.makedirs(cls.workdir)
        cls.args = ["serve", "", "two words", 'quote"d', "back\\slash\\", "tab\there", "ünï", "--x=a b"]
        cls.h = Harness(args=["--port", "0"], engines=cls.catalogue())

    @classmethod
    def catalogue(self):
        unreachable = "http://127.0.0.1:9/v1"  # nothing answers: not running, yet launchable
        return {"engines": [
            {"id": "fake", "base_url": unreachable, "command": self.script, "args": self.args,
             "work_dir": self.workdir},
            {"id": "onpath", "base_url": unreachable, "command": "fake-on-path", "args": ["--flag"]},
            {"id": "nofolder", "base_url": unreachable, "command": self.script,
             "work_dir": os.path.join(self.tmp, "missing")},
            {"id": "nocommand", "base_url": unreachable},
            {"id": "notfound", "base_url": unreachable, "command": "no-such-engine-program"},
            {"id": "waits", "base_url": unreachable, "command": self.script, "args": ["--wait-for-go"]},
        ]}

    @classmethod
    def tearDownClass(cls):
        if cls.h.alive():
            cls.h.stop()
        # Let a waiting engine end in any case.
        open(os.path.join(cls.records, "go"), "w").close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        for name in os.listdir(self.records):
            os.remove(os.path.join(self.records, name))

    def launch(self, body):
        if isinstance(body, dict):
            body = json.dumps(body).encode()
        code, headers, reply = self.h.post("/api/launch", body)
        self.assertEqual(headers.get("Content-Type"), "application/json")
        self.assertTrue(reply.endswith(b"\n"))
        return code, json.loads(reply), reply

    def started(self, count=1):
        ok = wait_until(lambda: len([n for n in os.listdir(self.records) if n.endswith(".json")]) >= count,
                        timeout=30)
        self.assertTrue(ok, "the engine did not start")
        out = []
        for name in sorted(os.listdir(self.records)):
            if name.endswith(".json"):
                with open(os.path.join(self.records, name)) as f:
                    out.append(json.load(f))
        return out

    def test_starts_with_exactly_the_arguments_in_the_folder(self):
        code, reply, raw = self.launch({"id": "fake"})
        self.assertEqual(code, 200, reply)
        self.assertEqual(ordered_keys(raw), ["engine", "message", "ok"])
        self.assertEqual((reply["ok"], reply["message"]), (True, "launch requested"))
        self.assertEqual(reply["engine"]["id"], "fake")
        self.assertFalse(reply["engine"]["running"])
        self.assertTrue(reply["engine"]["launchable"])
        self.assertNotIn("command", reply["engine"])
        [rec] = self.started()
        self.assertEqual(rec["argv"], self.args)
        self.assertEqual(os.path.realpath(rec["cwd"]), os.path.realpath(self.workdir))
        self.assertEqual(rec["fds"], ["/dev/null"] * 3)
        self.assertNotEqual(rec["sid"], os.getsid(self.h.proc.pid))

    def test_program_search_and_inherited_folder(self):
        # Found on the harness's PATH, as for the launchable test; without a
        # working folder of its own it runs in the harness's.
        target = os.path.join(self.h.iso.bin, "fake-on-path")
        shutil.copy(self.script, target)
        os.chmod(target, 0o755)
        try:
            code, reply, _ = self.launch(b'{"ID":"onpath"}')
            self.assertEqual(code, 200, reply)
            [rec] = self.started()
        finally:
            os.remove(target)
        self.assertEqual(rec["argv"], ["--flag"])
        self.assertEqual(os.path.realpath(rec["cwd"]), os.path.realpath(self.h.iso.dir))

    def test_two_requests_start_two_processes(self):
        for _ in range(2):
            self.assertEqual(self.launch({"id": "fake"})[0], 200)
        recs = self.started(2)
        self.assertEqual(len({r["pid"] for r in recs}), 2)

    def test_missing_working_folder_gives_500_with_the_system_text(self):
        code, reply, raw = self.launch({"id": "nofolder"})
        self.assertEqual(code, 500, reply)
        self.assertEqual(ordered_keys(raw), ["engine", "error", "ok"])
        self.assertFalse(reply["ok"])
        self.assertEqual(reply["engine"]["id"], "nofolder")
        self.assertIn(os.path.join(self.tmp, "missing"), reply["error"])
        self.assertIn("no such file or directory", reply["error"].lower())

    def test_not_launchable_gives_409(self):
        for engine_id in ["nocommand", "notfound", "vllm", "openai-8080", "ollama"]:
            with self.subTest(engine_id):
                code, reply, raw = self.launch({"id": engine_id})
                self.assertEqual(code, 409, reply)
                self.assertEqual(ordered_keys(raw), ["engine", "error", "ok"])
                self.assertEqual((reply["ok"], reply["error"]), (False, NOT_LAUNCHABLE))
                self.assertEqual(reply["engine"]["id"], engine_id)
                self.assertFalse(reply["engine"]["launchable"])

    def test_bad_and_unknown_requests(self):
        table = [
            (b"", 400, "bad request"),
            (b"{", 400, "bad request"),
            (b"[]", 400, "bad request"),
            (b'"fake"', 400, "bad request"),
            (b'{"id":5}', 400, "bad request"),
            (b'{"id":["fake"]}', 400, "bad request"),
            (b'{"id":"' + b"f" * 8200 + b'"}', 400, "bad request"),
            (b"{}", 404, "unknown engine"),
            (b"null", 404, "unknown engine"),
            (b'{"id":null}', 404, "unknown engine"),
            (b'{"id":""}', 404, "unknown engine"),
            (b'{"id":"FAKE"}', 404, "unknown engine"),
            (b'{"id":"nosuch","other":1}', 404, "unknown engine"),
            # Extra keys and text after the object: the id alone decides.
            (b'{"x":[1,2],"id":"nocommand"} and more', 409, NOT_LAUNCHABLE),
        ]
        for body, status, text in table:
            with self.subTest(body=body[:40]):
                code, reply, _ = self.launch(body)
                self.assertEqual(code, status, reply)
                self.assertEqual(reply["error"], text)
                if status != 409:
                    self.assertEqual(reply, {"error": text, "ok": False})
        self.assertEqual(os.listdir(self.records), [])

    def test_zz_engine_outlives_the_harness(self):
        code, reply, _ = self.launch({"id": "waits"})
        self.assertEqual(code, 200, reply)
        [rec] = self.started()
        self.h.stop()
        open(os.path.join(self.records, "go"), "w").close()
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.records, "survived")), 30))


if __name__ == "__main__":
    unittest.main()
