"""The native installer and uninstaller, end to end, against temporary folders.

Natively the programs run the same logic as on Windows: backslash paths from
LOCALAPPDATA, APPDATA and TMPDIR, message boxes on standard error, a /proc
scan in place of taskkill and `sh` in place of cmd. PATH holds only `sh`,
`sleep` and `rm`, so
there is no powershell (no shortcut is saved) and the started harness finds
no browser to open.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.environ.get("QUVA_BUILD_DIR", "")
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SETUP = os.path.join(BUILD, "quva-setup")
UNINSTALL = os.path.join(BUILD, "QUVA-Local-Uninstall")
PAYLOADS = {
    "quva-connect.exe": os.path.join(BUILD, "quva-connect"),
    "QUVA-Local-Uninstall.exe": UNINSTALL,
    "QUVA-Local-CodeSigning.cer": os.path.join(BUILD, "signing", "QUVA-Local-CodeSigning.cer"),
    "README.txt": os.path.join(SOURCE, "src", "install", "payload", "README.txt"),
}


def wait_for(cond, what, limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def pids_running(exe):
    """Processes whose executable is `exe` (also once the file is deleted)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            target = os.readlink("/proc/%s/exe" % entry)
        except OSError:
            continue
        if target.endswith(" (deleted)"):
            target = target[: -len(" (deleted)")]
        if target == exe:
            found.append(int(entry))
    return found


def read(path):
    with open(path, "rb") as f:
        return f.read()


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quva-install-")
        self.bin = os.path.join(self.root, "bin")
        os.mkdir(self.bin)
        for tool in ("sh", "sleep", "rm"):
            os.symlink(shutil.which(tool), os.path.join(self.bin, tool))
        for name in ("la", "ad", "up", "tmp"):
            os.mkdir(os.path.join(self.root, name))
        self.env = {
            "PATH": self.bin,
            "HOME": self.root,
            "LOCALAPPDATA": os.path.join(self.root, "la"),
            "APPDATA": os.path.join(self.root, "ad"),
            "USERPROFILE": os.path.join(self.root, "up"),
            "TMPDIR": os.path.join(self.root, "tmp"),
        }
        self.folder = os.path.join(self.root, "la", "QUVA")
        self.harness = os.path.join(self.folder, "quva-connect.exe")
        self.programs = os.path.join(self.root, "ad", "Microsoft", "Windows", "Start Menu", "Programs")

    def tearDown(self):
        for dirpath, _, files in os.walk(self.root):
            for f in files:
                for pid in pids_running(os.path.join(dirpath, f)):
                    os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.root, ignore_errors=True)

    def run_program(self, program, *args, extra_env=None):
        env = dict(self.env, **(extra_env or {}))
        return subprocess.run([program, *args], env=env, cwd=self.root, capture_output=True, timeout=120)

    def test_install_reinstall_and_uninstall(self):
        r = self.run_program(SETUP, "--silent")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"", "silent mode shows no box")
        self.assertEqual(sorted(os.listdir(self.folder)), sorted(PAYLOADS))
        for name, source in PAYLOADS.items():
            self.assertEqual(read(os.path.join(self.folder, name)), read(source), name)
        self.assertTrue(os.path.isdir(self.programs))
        self.assertEqual(os.listdir(self.programs), [], "no powershell, no shortcut")
        wait_for(lambda: pids_running(self.harness), "the installed harness to run")
        running = pids_running(self.harness)

        # A second install while the harness runs cannot replace it: the
        # failure box, exit 1, the harness left alone and nothing else written.
        readme = os.path.join(self.folder, "README.txt")
        with open(readme, "wb") as f:
            f.write(b"left from before")
        r = self.run_program(SETUP)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"QUVA Local install failed", r.stderr)
        self.assertIn(b"Could not write the harness. If QUVA Connect is running, close it and try again.\n\n",
                      r.stderr)
        self.assertEqual(read(readme), b"left from before")
        self.assertEqual(pids_running(self.harness), running)

        # What the uninstall must remove, and what it must leave alone.
        with open(os.path.join(self.folder, "engines.json"), "w") as f:
            f.write('{"engines": []}')
        outside = os.path.join(self.root, "outside")
        os.makedirs(os.path.join(outside, "sub"))
        with open(os.path.join(outside, "sub", "precious.txt"), "w") as f:
            f.write("keep")
        os.symlink(outside, os.path.join(self.folder, "linked-dir"))
        os.symlink(os.path.join(outside, "sub", "precious.txt"), os.path.join(self.folder, "linked-file"))
        shortcut = os.path.join(self.programs, "QUVA Local.lnk")
        with open(shortcut, "w") as f:
            f.write("lnk")

        # Run from the install folder: the first process copies itself to the
        # temporary folder, starts the copy and ends at once with 0.
        copy = os.path.join(self.root, "tmp", "QUVA-Local-Uninstall.exe")
        r = self.run_program(os.path.join(self.folder, "QUVA-Local-Uninstall.exe"), "--silent")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(copy), "the temporary copy")
        self.assertEqual(read(copy), read(UNINSTALL))

        wait_for(lambda: not os.path.exists(self.folder), "the install folder to go")
        self.assertEqual(pids_running(self.harness), [])
        self.assertFalse(os.path.exists(shortcut))
        self.assertTrue(os.path.isdir(self.programs), "the Programs folder stays")
        self.assertEqual(read(os.path.join(outside, "sub", "precious.txt")), b"keep")
        wait_for(lambda: not os.path.exists(copy), "the temporary copy to be deleted")

        # Again after a completed uninstall: nothing left to remove is success.
        r = self.run_program(UNINSTALL, "--silent", extra_env={"QUVA_UNINSTALL_TEMP": "1"})
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_failures_before_the_harness_is_written(self):
        cases = [
            # LOCALAPPDATA is a file: the folder cannot be made.
            ("folder", lambda: open(os.path.join(self.root, "la-file"), "w").close(),
             {"LOCALAPPDATA": os.path.join(self.root, "la-file")}, b""),
            # The harness's name is taken by a folder: its write fails.
            ("harness", lambda: os.makedirs(self.harness), {},
             b"Could not write the harness. If QUVA Connect is running, close it and try again.\n\n"),
        ]
        for name, prepare, env, text in cases:
            with self.subTest(name):
                prepare()
                for silent in (True, False):
                    r = self.run_program(SETUP, *(["--silent"] if silent else []), extra_env=env)
                    self.assertEqual(r.returncode, 1)
                    if silent:
                        self.assertEqual(r.stderr, b"")
                    else:
                        self.assertIn(b"QUVA Local install failed", r.stderr)
                        self.assertIn(text, r.stderr)
                if os.path.isdir(self.folder):
                    self.assertEqual(os.listdir(self.folder), ["quva-connect.exe"], "nothing more is written")
                self.assertFalse(os.path.exists(os.path.join(self.root, "ad", "Microsoft")))

    def test_uninstall_not_confirmed_touches_nothing(self):
        # Natively no box can be answered, so the answer is never Yes.
        os.makedirs(self.folder)
        with open(os.path.join(self.folder, "engines.json"), "w") as f:
            f.write("{}")
        r = self.run_program(UNINSTALL, extra_env={"QUVA_UNINSTALL_TEMP": "1"})
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"Uninstall QUVA Local?", r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.folder, "engines.json")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "tmp", "QUVA-Local-Uninstall.exe")))


if __name__ == "__main__":
    if not BUILD or not os.path.exists(SETUP):
        print("QUVA_BUILD_DIR with quva-setup is needed", file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
