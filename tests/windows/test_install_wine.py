"""The signed Windows package: its signatures and certificate, and the
installer and uninstaller under Wine in a fresh prefix.

Under Wine, powershell.exe is a stub (so no shortcut is saved). Without a
display, MessageBoxW returns at once; the runs here are silent anyway. Wine
takes LOCALAPPDATA, APPDATA and USERPROFILE from the prefix, not from the
Linux environment, so runs with other values go through a batch file that
sets them first.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

BUILD = os.environ.get("QUVA_WINDOWS_BUILD", "")
PACKAGE = os.path.join(BUILD, "package")
CERT_PEM = os.path.join(BUILD, "signing", "cert.pem")
FILES = ["quva-connect.exe", "QUVA-Local-Uninstall.exe", "QUVA-Local-CodeSigning.cer", "README.txt"]
SETUP = os.path.join(PACKAGE, "QUVA-Local-Setup.exe")


def wait_for(cond, what, limit=60.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Signatures(unittest.TestCase):
    def test_executables_verify_against_the_certificate(self):
        for name in ("QUVA-Local-Setup.exe", "quva-connect.exe", "QUVA-Local-Uninstall.exe"):
            with self.subTest(name):
                r = subprocess.run(["osslsigncode", "verify", "-CAfile", CERT_PEM, "-in", os.path.join(PACKAGE, name)],
                                   capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("Signature verification: ok", r.stdout)
                self.assertIn("Message digest algorithm  : SHA256", r.stdout)
                self.assertIn("Microsoft Individual Code Signing purpose", r.stdout)
                # The program-name attribute is there, with an empty name and URL.
                self.assertRegex(r.stdout, r"\n\s*Text description: *\n")
                self.assertRegex(r.stdout, r"\n\s*URL description: *\n")

    def test_certificate_fields(self):
        r = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", os.path.join(PACKAGE, FILES[2]),
                            "-noout", "-text", "-nameopt", "RFC2253"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        text = r.stdout
        subject = re.search(r"Subject: (.*)", text).group(1)
        issuer = re.search(r"Issuer: (.*)", text).group(1)
        self.assertEqual(subject, issuer)
        # RFC 2253 lists the attributes last first: C, OU, O, CN in the certificate.
        self.assertRegex(subject, r"^CN=QUVA Local,O=[^,]+,OU=QUVA Local,C=[A-Z]{2}$")
        self.assertIn("Version: 3 (0x2)", text)
        self.assertIn("Signature Algorithm: sha256WithRSAEncryption", text)
        self.assertIn("Not Before: Oct 20 20:25:15 2026 GMT", text)
        self.assertIn("Not After : Oct 20 20:35:15 2031 GMT", text)
        self.assertIn("Public-Key: (3072 bit)", text)
        self.assertIn("Exponent: 65537", text)
        self.assertRegex(text, r"X509v3 Key Usage: critical\s+Digital Signature\n")
        self.assertRegex(text, r"X509v3 Extended Key Usage: \s*\n\s+Code Signing\n")
        self.assertIn("X509v3 Subject Key Identifier", text)
        self.assertEqual(len(re.findall(r"^\s+X509v3 (?!extensions)[A-Za-z ]+:", text, re.M)), 3,
                         "no other extensions")
        serial = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", os.path.join(PACKAGE, FILES[2]),
                                 "-noout", "-serial"], capture_output=True, text=True).stdout
        self.assertRegex(serial.strip(), r"^serial=[0-7][0-9A-F]{31}$")


class WineInstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="quva-wine-install-")
        cls.env = dict(os.environ, WINEPREFIX=cls.prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        cls.env.pop("DISPLAY", None)
        cls.local = cls.unix_path(cls.windows_env("LOCALAPPDATA"))
        cls.temp = cls.unix_path(cls.windows_env("TEMP"))
        cls.appdata = cls.unix_path(cls.windows_env("APPDATA"))

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=cls.env, timeout=120)
        shutil.rmtree(cls.prefix, ignore_errors=True)

    @classmethod
    def windows_env(cls, name):
        with tempfile.TemporaryFile() as out:
            subprocess.run(["wine", "cmd", "/c", "echo", "%" + name + "%"], env=cls.env, stdin=subprocess.DEVNULL,
                           stdout=out, stderr=subprocess.DEVNULL, timeout=300)
            out.seek(0)
            return out.read().decode().strip()

    @classmethod
    def unix_path(cls, windows):
        with tempfile.TemporaryFile() as out:
            subprocess.run(["winepath", "-u", windows], env=cls.env, stdin=subprocess.DEVNULL, stdout=out,
                           stderr=subprocess.DEVNULL, timeout=120)
            out.seek(0)
            return out.read().decode().strip()

    def wine(self, *args, limit=120):
        # Not pipes: processes that the program starts inherit Wine's Unix
        # descriptors, and a pipe would stay open for as long as they run.
        with tempfile.TemporaryFile() as err:
            r = subprocess.run(["wine", *args], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=err, timeout=limit)
            err.seek(0)
            r.stderr = err.read()
        return r

    def prefix_pids(self, name=b""):
        """Processes of this prefix (whose command line holds `name`)."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                cmdline = read("/proc/%s/cmdline" % entry)
                environ = read("/proc/%s/environ" % entry)
            except OSError:
                continue
            if name in cmdline and b"WINEPREFIX=" + self.prefix.encode() + b"\0" in environ:
                pids.append(int(entry))
        return pids

    def harness_pids(self):
        return self.prefix_pids(b"quva-connect.exe")

    def listening_ports(self, pids):
        inodes = set()
        for pid in pids:
            try:
                for fd in os.listdir("/proc/%d/fd" % pid):
                    link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                    if link.startswith("socket:["):
                        inodes.add(link[8:-1])
            except OSError:
                continue
        ports = []
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if cols[3] == "0A" and cols[9] in inodes:  # LISTEN
                    ports.append(int(cols[1].split(":")[1], 16))
        return ports

    def healthz(self):
        # Wine keeps a program's sockets in its wineserver, so the port is
        # found among the sockets of all processes of this prefix; only the
        # harness listens there.
        for port in self.listening_ports(self.prefix_pids()):
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/healthz" % port, timeout=5) as r:
                    if r.status == 200:
                        return port
            except OSError:
                continue
        return None

    def test_install_reinstall_uninstall(self):
        folder = os.path.join(self.local, "QUVA")
        r = self.wine(SETUP, "--silent")
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in FILES:
            self.assertEqual(read(os.path.join(folder, name)), read(os.path.join(PACKAGE, name)), name)
        port = wait_for(self.healthz, "the installed harness to answer /healthz", limit=120)
        shortcut = os.path.join(self.appdata, "Microsoft", "Windows", "Start Menu", "Programs", "QUVA Local.lnk")
        self.assertFalse(os.path.exists(shortcut), "Wine's powershell is a stub")
        running = self.harness_pids()

        # The running harness's file cannot be replaced: exit 1, harness untouched.
        r = self.wine(SETUP, "--silent")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(self.harness_pids(), running)
        self.assertEqual(self.healthz(), port)

        # The installed uninstaller hands over to a copy in a new folder of
        # %TEMP% and ends at once. It runs in the install folder, as when it
        # is double-clicked there.
        before = self.temp_copies()
        started = time.monotonic()
        r = self.run_batch(["cd /d \"%s\"" % self.windows_path(folder),
                            "\"%s\" --silent" % self.windows_path(os.path.join(folder, "QUVA-Local-Uninstall.exe"))])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertLess(time.monotonic() - started, 60)
        made = sorted(self.temp_copies() - before)
        self.assertEqual(len(made), 1, made)
        self.assertRegex(made[0], r"^QUVA-Uninstall-[0-9a-f]{16}$")
        wait_for(lambda: not os.path.exists(folder), "the install folder to go", limit=120)
        wait_for(lambda: not self.harness_pids(), "the harness to end", limit=60)
        # The delete command waits, without reading input, for the copy to
        # end (a running program cannot be deleted), then removes it and its
        # folder.
        wait_for(lambda: not os.path.exists(os.path.join(self.temp, made[0])),
                 "the temporary copy and its folder to be deleted", limit=120)

    def test_relative_install_folder_is_refused(self):
        # The folder would be below the working folder: both programs refuse
        # with exit code 1 and write or delete nothing there.
        work = tempfile.mkdtemp(prefix="work-", dir=self.prefix)
        victim = os.path.join(work, "rel", "QUVA")
        os.makedirs(victim)
        with open(os.path.join(victim, "keep.txt"), "w") as f:
            f.write("keep")
        tree = lambda: sorted(os.walk(work))
        before = tree()
        temp_before = self.temp_copies()
        setup = ["cd /d \"%s\"" % self.windows_path(work), "set LOCALAPPDATA=rel", "set APPDATA=ad"]
        r = self.run_batch(setup + ["\"%s\" --silent" % self.windows_path(SETUP)])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(tree(), before)
        self.assertFalse(os.path.exists(os.path.join(self.local, "QUVA")))
        uninstaller = self.windows_path(os.path.join(PACKAGE, "QUVA-Local-Uninstall.exe"))
        r = self.run_batch(setup + ["set QUVA_UNINSTALL_TEMP=1", "\"%s\" --silent" % uninstaller])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(tree(), before)
        # Started normally, the copy refuses in its turn and still deletes
        # itself and its folder.
        r = self.run_batch(setup + ["\"%s\" --silent" % uninstaller])
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_for(lambda: self.temp_copies() == temp_before, "the temporary copy to be deleted", limit=120)
        self.assertEqual(tree(), before)
        # With both LOCALAPPDATA and USERPROFILE empty the folder is the
        # relative AppData\Local\QUVA.
        os.makedirs(os.path.join(work, "AppData", "Local", "QUVA"))
        before = tree()
        empty = ["cd /d \"%s\"" % self.windows_path(work), "set LOCALAPPDATA=", "set USERPROFILE="]
        r = self.run_batch(empty + ["\"%s\" --silent" % self.windows_path(SETUP)])
        self.assertEqual(r.returncode, 1, r.stderr)
        r = self.run_batch(empty + ["set QUVA_UNINSTALL_TEMP=1", "\"%s\" --silent" % uninstaller])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(tree(), before)

    def temp_copies(self):
        return {n for n in os.listdir(self.temp) if n.startswith("QUVA-Uninstall-")}

    def windows_path(self, unix):
        return "Z:" + os.path.abspath(unix).replace("/", "\\")

    def run_batch(self, lines):
        """Runs the lines as a batch file under cmd; its exit code is the last
        program's."""
        fd, path = tempfile.mkstemp(suffix=".bat", dir=self.prefix)
        with os.fdopen(fd, "w", newline="\r\n") as f:
            f.write("@echo off\n" + "\n".join(lines) + "\nexit /b %errorlevel%\n")
        try:
            return self.wine("cmd", "/c", self.windows_path(path))
        finally:
            os.remove(path)


class SuccessBoxScreenshot(unittest.TestCase):
    """Keeps a picture of the success box as a build artifact for people to look at."""

    def test_screenshot(self):
        missing = [t for t in ("Xvfb", "xdotool", "import") if not shutil.which(t)]
        if missing:
            self.skipTest("needs " + ", ".join(missing))
        out = os.path.join(BUILD, "artifacts", "installer-success.png")
        if os.path.exists(out):
            os.remove(out)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "screenshot_installer.sh")
        r = subprocess.run(["bash", script, BUILD, out], stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(read(out)[:8], b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    missing = [p for p in [SETUP, CERT_PEM] + [os.path.join(PACKAGE, f) for f in FILES] if not os.path.exists(p)]
    if not BUILD or missing:
        print("the Windows package is not built: missing " + ", ".join(missing), file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
