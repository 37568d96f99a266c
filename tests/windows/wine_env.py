"""Running the Windows build under Wine for tests.

QUVA_WINDOWS_BUILD names the Windows build folder. Each test module makes one
fresh WINEPREFIX (creating it takes from a few seconds up to half a minute on
a loaded machine) and removes it at the end; `wineserver -k` ends whatever is
still running in it.
"""

import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "integration"))

WINDOWS_BUILD = os.environ.get("QUVA_WINDOWS_BUILD", "")


def windows_exe(name):
    path = os.path.join(WINDOWS_BUILD, name)
    if not os.path.exists(path):
        raise AssertionError("the Windows build has no %s (QUVA_WINDOWS_BUILD=%r)" % (name, WINDOWS_BUILD))
    return path


def unix_to_wine(path):
    """Wine maps the Unix root to drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WinePrefix:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="quva-wine-")
        self.env = dict(os.environ)
        for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                  "QUVA_LOCAL_CONFIG", "DISPLAY"):
            self.env.pop(k, None)
        self.env.update({
            "WINEPREFIX": self.dir,
            "WINEDEBUG": "-all",
            # No Mono or Gecko install prompts in a fresh prefix.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
        })
        subprocess.run(["wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=240, check=True)

    def run(self, args, env=None, timeout=120, cwd=None):
        e = dict(self.env)
        e.update(env or {})
        return subprocess.run(["wine", *args], env=e, cwd=cwd, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)

    def popen(self, args, env=None, **kw):
        e = dict(self.env)
        e.update(env or {})
        return subprocess.Popen(["wine", *args], env=e, stdin=subprocess.DEVNULL, **kw)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(self.dir, ignore_errors=True)


UI_LINE = re.compile(r"Local UI fallback: http://127\.0\.0\.1:(\d+)/")


class HarnessUnderWine:
    """The Windows harness serving under Wine, its log lines collected as
    they come; stop() ends it."""

    def __init__(self, wine, exe, args, env=None):
        self.proc = wine.popen([exe, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            self.lines.append(raw.decode("utf-8", "replace"))

    def port_and_token(self, timeout=120):
        """Waits for the start-up line; the bound port and the console token."""
        deadline = time.monotonic() + timeout
        while True:
            m = next((UI_LINE.search(l) for l in list(self.lines) if UI_LINE.search(l)), None)
            if m:
                break
            if time.monotonic() >= deadline:
                raise AssertionError("no start-up line: %r" % self.lines)
            time.sleep(0.05)
        port = int(m.group(1))
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            conn.request("GET", "/")
            page = conn.getresponse().read()
        finally:
            conn.close()
        token = re.search(rb'name="quva-token" content="([0-9a-f]{48})"', page).group(1).decode()
        return port, token

    def stop(self):
        self.proc.kill()
        self.proc.wait(30)
        self._reader.join(10)
        self.proc.stderr.close()
