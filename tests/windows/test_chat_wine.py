"""The Windows harness under Wine: a chat streamed from a mock engine through
WinHTTP to a native client, and the launch of a declared engine (a small
recorder program compiled here with the mingw-w64 compiler, which writes down
its working folder and the argument list that CommandLineToArgvW gives it).

Under Wine, WinHTTP hands on a chunk only when the next one arrives, so these
tests check content and status, not the timing of pieces. A browser that
hangs up while the engine is silent must still end the engine call."""

import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from wine_env import HarnessUnderWine, WinePrefix, unix_to_wine, windows_exe
from quva_harness import MockEngine, engine_entry, openai_models, sse_pieces, wait_until

CROSS_CC = "x86_64-w64-mingw32-gcc"

RECORDER_C = r"""
#include <windows.h>
#include <shellapi.h>

static void put(HANDLE f, const wchar_t *s) {
    char buf[4096];
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, buf, sizeof buf, NULL, NULL);
    DWORD w;
    if (n > 0) WriteFile(f, buf, (DWORD)n, &w, NULL); /* the NUL too: a separator */
}

int main(void) {
    wchar_t out[2048], tmp[2100], cwd[2048];
    if (!GetEnvironmentVariableW(L"QUVA_TEST_RECORD", out, 2048)) return 1;
    lstrcpyW(tmp, out);
    lstrcatW(tmp, L".tmp");
    GetCurrentDirectoryW(2048, cwd);
    int argc = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    HANDLE f = CreateFileW(tmp, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (f == INVALID_HANDLE_VALUE) return 1;
    put(f, cwd);
    for (int i = 1; i < argc; ++i) put(f, argv[i]);
    CloseHandle(f);
    MoveFileExW(tmp, out, MOVEFILE_REPLACE_EXISTING);
    return 0;
}
"""


class WineChatAndLaunch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.exe = windows_exe("quva-connect.exe")
        cls.tmp = tempfile.mkdtemp(prefix="quva-wine-chat-")
        cls.wine = WinePrefix()

    @classmethod
    def tearDownClass(cls):
        cls.wine.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def start_harness(self, engines, env=None):
        path = os.path.join(self.tmp, "engines.json")
        with open(path, "w") as f:
            json.dump(engines, f)
        e = {"QUVA_LOCAL_CONFIG": unix_to_wine(path)}
        e.update(env or {})
        h = HarnessUnderWine(self.wine, self.exe, ["--no-browser", "--port", "0", "--relay-url="], env=e)
        self.addCleanup(h.stop)
        return h.port_and_token()

    def post(self, port, token, path, body):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        try:
            conn.request("POST", path, body=json.dumps(body).encode(),
                         headers={"X-QUVA-Token": token, "Content-Type": "application/json"})
            r = conn.getresponse()
            return r.status, r.headers, r.read()
        finally:
            conn.close()

    def test_chat_streams_through_winhttp(self):
        pieces = sse_pieces(["Hello", ", ", "<world>", " \u00e9"])
        with MockEngine() as eng:
            eng.route("/v1/models", body=openai_models(["m1", "m2"]))
            eng.stream("/v1/chat/completions", pieces, pause=0.05)
            port, token = self.start_harness({"engines": [engine_entry(eng, "mock", api_key="k-1")]})
            status, headers, body = self.post(port, token, "/api/chat", {
                "engine_id": "mock", "messages": [{"role": "user", "content": "hi"}], "max_tokens": 0})
            self.assertEqual(status, 200, body)
            self.assertEqual(body, b"".join(pieces))
            self.assertEqual(headers.get("Content-Type"), "text/event-stream")
            self.assertEqual(headers.get("Cache-Control"), "no-store")
            self.assertEqual(headers.get("X-Accel-Buffering"), "no")
            [call] = eng.requests_for("/v1/chat/completions")
            self.assertEqual(call.body, b'{"max_tokens":1024,"messages":[{"content":"hi","role":"user"}],'
                                        b'"model":"m1","stream":true,"temperature":0.7}')
            self.assertEqual(call.headers.get("Accept"), "text/event-stream")
            self.assertEqual(call.headers.get("Content-Type"), "application/json")
            self.assertEqual(call.headers.get("Authorization"), "Bearer k-1")

            # The engine's own error passes through; a stopped engine is 409.
            eng.route("/v1/chat/completions", status=404, body=b'{"error":"no model"}')
            status, headers, body = self.post(port, token, "/api/chat", {"engine_id": "mock"})
            self.assertEqual((status, body), (404, b'{"error":"no model"}'))
            status, _, body = self.post(port, token, "/api/chat", {"engine_id": "nosuch"})
            self.assertEqual((status, body), (409, b'{"error":"selected engine is not running","ok":false}\n'))
            # An interim or impossible status never reaches the browser as such.
            for bad in (101, 199, 600):
                eng.route("/v1/chat/completions", status=bad, body=b'{"engine":"body"}')
                status, _, body = self.post(port, token, "/api/chat", {"engine_id": "mock"})
                self.assertEqual(status, 502, (bad, body))
                err = json.loads(body)
                self.assertFalse(err["ok"])
                self.assertTrue(err["error"], (bad, body))

    def test_browser_hanging_up_ends_the_engine_call(self):
        # The engine is silent before its head, or after it, and the browser
        # hangs up: the harness must give up the engine call at once, by
        # closing its request, connection and session handles. On Windows
        # that closes the engine's connection too; Wine keeps the socket of
        # a call in flight open until the engine answers, so the engine
        # cannot see it here and Wine's own trace of the closing calls is
        # what shows it.
        chat = "/v1/chat/completions"
        with MockEngine() as eng:
            eng.route("/v1/models", body=openai_models(["m1"]))
            path = os.path.join(self.tmp, "hangup.json")
            with open(path, "w") as f:
                json.dump({"engines": [engine_entry(eng, "mock")]}, f)
            h = HarnessUnderWine(self.wine, self.exe, ["--no-browser", "--port", "0", "--relay-url="],
                                 env={"QUVA_LOCAL_CONFIG": unix_to_wine(path), "WINEDEBUG": "+winhttp"})
            self.addCleanup(h.stop)
            port, token = h.port_and_token()
            for case in ["before the head", "after the head"]:
                with self.subTest(case):
                    if case == "before the head":
                        route = eng.stream(chat, sse_pieces(["x"]), delay_head=120)
                    else:
                        route = eng.stream(chat, sse_pieces(["x"]), delay_body=120)
                    eng.requests.clear()
                    body = b'{"engine_id":"mock"}'
                    client = socket.create_connection(("127.0.0.1", port), timeout=120)
                    client.sendall(b"POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-QUVA-Token: %s\r\n"
                                   b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                                   % (port, token.encode(), len(body), body))
                    if case == "before the head":
                        self.assertTrue(wait_until(lambda: eng.requests_for(chat), 60))
                    else:
                        got = b""
                        while b"\r\n\r\n" not in got:
                            data = client.recv(65536)
                            self.assertTrue(data, "the reply ended before its head")
                            got += data
                        self.assertTrue(got.startswith(b"HTTP/1.1 200"), got)
                    # Any scan of this request is over: from here on, the
                    # only WinHTTP handles to close are the engine call's.
                    mark = len(h.lines)
                    client.close()

                    def closed():
                        return sum("WinHttpCloseHandle" in l for l in h.lines[mark:])
                    self.assertTrue(wait_until(lambda: closed() >= 3 or route.client_closed.is_set(), 5),
                                    "the engine call was not given up")
                    self.assertFalse(route.done.is_set())

    def test_launch_of_a_declared_engine(self):
        if not shutil.which(CROSS_CC):
            self.fail("%s is needed to build the recorder program" % CROSS_CC)
        src = os.path.join(self.tmp, "recorder.c")
        with open(src, "w") as f:
            f.write(RECORDER_C)
        recorder = os.path.join(self.tmp, "rec order.exe")
        subprocess.run([CROSS_CC, "-O2", "-o", recorder, src, "-lshell32"], check=True)
        workdir = os.path.join(self.tmp, "work dir \u00fc")
        os.makedirs(workdir)
        record = os.path.join(self.tmp, "record.txt")
        args = ["serve", "", "two words", 'quote"d', "back\\slash\\", 'a\\"b', "\u00fcn\u00ef", "--x=a b"]
        port, token = self.start_harness({"engines": [
            {"id": "rec", "base_url": "http://127.0.0.1:9/v1", "command": unix_to_wine(recorder),
             "args": args, "work_dir": unix_to_wine(workdir)},
            {"id": "nofolder", "base_url": "http://127.0.0.1:9/v1", "command": unix_to_wine(recorder),
             "work_dir": unix_to_wine(os.path.join(self.tmp, "missing"))},
        ]}, env={"QUVA_TEST_RECORD": unix_to_wine(record)})

        status, _, body = self.post(port, token, "/api/launch", {"ID": "rec"})
        self.assertEqual(status, 200, body)
        reply = json.loads(body)
        self.assertEqual((reply["ok"], reply["message"], reply["engine"]["id"]), (True, "launch requested", "rec"))
        self.assertTrue(wait_until(lambda: os.path.exists(record), timeout=60), "the engine did not start")
        with open(record, "rb") as f:
            fields = f.read().decode("utf-8").split("\0")[:-1]
        self.assertEqual(fields[0].rstrip("\\").lower(), unix_to_wine(workdir).lower())
        self.assertEqual(fields[1:], args)

        status, _, body = self.post(port, token, "/api/launch", {"id": "nofolder"})
        self.assertEqual(status, 500, body)
        reply = json.loads(body)
        self.assertEqual((reply["ok"], reply["engine"]["id"]), (False, "nofolder"))
        self.assertTrue(reply["error"])

        status, _, body = self.post(port, token, "/api/launch", {"id": "vllm"})
        self.assertEqual(status, 409, body)


if __name__ == "__main__":
    unittest.main()
