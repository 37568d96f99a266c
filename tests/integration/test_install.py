"""The native installer and uninstaller, end to end, against temporary folders.

Natively the programs run the same logic as on Windows: backslash paths from
LOCALAPPDATA, APPDATA and TMPDIR, message boxes on standard error, a /proc
scan in place of taskkill and `sh` in place of cmd. PATH holds only `sh`,
`sleep`, `rm` and `rmdir`, so there is no powershell (no shortcut is saved)
and the started harness finds no browser to open.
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


def wait_for(cond, what, limit=30.0, step=0.05):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(step)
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


def cwd_of(pid):
    try:
        return os.readlink("/proc/%d/cwd" % pid)
    except OSError:
        return None


def cmdline_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


def read(path):
    with open(path, "rb") as f:
        return f.read()


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="quva-install-")
        self.bin = os.path.join(self.root, "bin")
        os.mkdir(self.bin)
        for tool in ("sh", "sleep", "rm", "rmdir"):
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

        # A file at the name where a copy once went is someone else's: it is
        # neither written over, nor run, nor deleted.
        tmp = os.path.join(self.root, "tmp")
        planted = os.path.join(tmp, "QUVA-Local-Uninstall.exe")
        with open(planted, "wb") as f:
            f.write(b"planted")

        # Run from the install folder (also its working folder, as when it is
        # double-clicked): the first process copies itself into a new folder
        # of the temporary folder, starts the copy and ends at once with 0.
        r = subprocess.run([os.path.join(self.folder, "QUVA-Local-Uninstall.exe"), "--silent"], env=self.env,
                           cwd=self.folder, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        made = [n for n in os.listdir(tmp) if n != "QUVA-Local-Uninstall.exe"]
        self.assertEqual(len(made), 1, made)
        self.assertRegex(made[0], r"^QUVA-Uninstall-[0-9a-f]{16}$")
        private = os.path.join(tmp, made[0])
        copy = os.path.join(private, "QUVA-Local-Uninstall.exe")
        self.assertEqual(os.stat(private).st_mode & 0o777, 0o700)
        self.assertEqual(read(copy), read(UNINSTALL))

        # The copy, and the delete command it starts, run in the temporary
        # folder: Windows would not let a folder go that is a working folder.
        copy_pid = wait_for(lambda: (pids_running(copy) or [None])[0], "the copy to run", step=0.01)
        self.assertEqual(cwd_of(copy_pid), tmp)
        deleter = lambda: [p for p in map(int, filter(str.isdigit, os.listdir("/proc")))
                           if made[0].encode() in cmdline_of(p) and b"rm -f" in cmdline_of(p)]
        deleter_pid = wait_for(lambda: (deleter() or [None])[0], "the delete command to start", step=0.01)
        self.assertEqual(cwd_of(deleter_pid), tmp)

        wait_for(lambda: not os.path.exists(self.folder), "the install folder to go")
        self.assertEqual(pids_running(self.harness), [])
        self.assertFalse(os.path.exists(shortcut))
        self.assertTrue(os.path.isdir(self.programs), "the Programs folder stays")
        self.assertEqual(read(os.path.join(outside, "sub", "precious.txt")), b"keep")
        wait_for(lambda: not os.path.exists(private), "the temporary copy and its folder to be deleted")
        self.assertEqual(os.listdir(tmp), ["QUVA-Local-Uninstall.exe"])
        self.assertEqual(read(planted), b"planted")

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

    def test_relative_install_folder_is_refused(self):
        # LOCALAPPDATA relative, or empty with USERPROFILE empty too: the
        # folder would be below the working folder. Both programs refuse with
        # their failure box and exit code 1, and touch nothing there.
        work = os.path.join(self.root, "work")
        victim = os.path.join(work, "rel", "QUVA")
        os.makedirs(victim)
        with open(os.path.join(victim, "keep.txt"), "w") as f:
            f.write("keep")
        os.makedirs(os.path.join(work, "AppData", "Local", "QUVA"))
        before = sorted(os.walk(work))
        cases = [
            ("relative", {"LOCALAPPDATA": "rel", "APPDATA": "ad"}, "rel\\QUVA"),
            ("empty", {"LOCALAPPDATA": "", "USERPROFILE": "", "APPDATA": ""}, "AppData\\Local\\QUVA"),
        ]
        for name, env, folder in cases:
            with self.subTest(name):
                for silent in (True, False):
                    flag = ["--silent"] if silent else []
                    env_all = dict(self.env, **env)
                    r = subprocess.run([SETUP, *flag], env=env_all, cwd=work, capture_output=True, timeout=120)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    if silent:
                        self.assertEqual(r.stderr, b"")
                    else:
                        self.assertIn(b"QUVA Local install failed", r.stderr)
                        self.assertIn(b"not an absolute path", r.stderr)
                    r = subprocess.run([UNINSTALL, *flag], env=dict(env_all, QUVA_UNINSTALL_TEMP="1"), cwd=work,
                                       capture_output=True, timeout=120)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    if not silent:
                        self.assertIn(b"Refusing to remove an unexpected path: " + folder.encode(), r.stderr)
                self.assertEqual(sorted(os.walk(work)), before)
                self.assertEqual(os.listdir(os.path.join(self.root, "tmp")), [])

    def test_relative_temporary_folder_gets_no_copy(self):
        # The copy would land below the working folder: the uninstaller does
        # the removal itself instead.
        os.makedirs(self.folder)
        work = os.path.join(self.root, "work")
        os.makedirs(os.path.join(work, "tmp"))
        r = subprocess.run([UNINSTALL, "--silent"], env=dict(self.env, TMPDIR="tmp"), cwd=work, capture_output=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(self.folder))
        self.assertEqual(os.listdir(os.path.join(work, "tmp")), [])
        self.assertEqual(os.listdir(os.path.join(self.root, "tmp")), [])

    def test_uninstall_not_confirmed_touches_nothing(self):
        # Natively no box can be answered, so the answer is never Yes.
        os.makedirs(self.folder)
        with open(os.path.join(self.folder, "engines.json"), "w") as f:
            f.write("{}")
        r = self.run_program(UNINSTALL, extra_env={"QUVA_UNINSTALL_TEMP": "1"})
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"Uninstall QUVA Local?", r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.folder, "engines.json")))
        self.assertEqual(os.listdir(os.path.join(self.root, "tmp")), [])


if __name__ == "__main__":
    if not BUILD or not os.path.exists(SETUP):
        print("QUVA_BUILD_DIR with quva-setup is needed", file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
