"""The DLLs that each Windows executable imports at load time.

A DLL that is not one of the KnownDLLs is looked for first in the
executable's own folder: one planted beside the installer in Downloads, or
beside the uninstaller's copy in the temporary folder, would run inside the
signed program. So the import tables may name only KnownDLLs; every other
system DLL is loaded at run time from the system folder. Read from the
built files with the mingw binutils, so no Wine is involved.
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

BUILD = os.environ.get("QUVA_WINDOWS_BUILD", "")
PACKAGE = os.path.join(BUILD, "package")
EXECUTABLES = ["QUVA-Local-Setup.exe", "quva-connect.exe", "QUVA-Local-Uninstall.exe"]
ALLOWED = {"kernel32.dll", "ntdll.dll", "msvcrt.dll", "ws2_32.dll", "advapi32.dll", "user32.dll", "shell32.dll",
           "ole32.dll"}
# What the installer and the uninstaller have no use for: the harness's
# network libraries.
NOT_IN_TOOLS = {"ws2_32.dll", "mswsock.dll", "winhttp.dll"}
OBJDUMP = shutil.which("x86_64-w64-mingw32-objdump") or "x86_64-w64-mingw32-objdump"


def imported_dlls(path):
    r = subprocess.run([OBJDUMP, "-p", path], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError("objdump -p %s: %s" % (path, r.stderr))
    # Both the import table and a delay-import table list "DLL Name: x".
    return [m.group(1).strip() for m in re.finditer(r"^\s*DLL Name:\s*(\S+)", r.stdout, re.M)]


class ImportTables(unittest.TestCase):
    def test_only_known_dlls_are_imported(self):
        for name in EXECUTABLES:
            with self.subTest(name):
                dlls = imported_dlls(os.path.join(PACKAGE, name))
                self.assertIn("kernel32.dll", [d.lower() for d in dlls], "the table was read")
                outside = sorted(d for d in dlls if d.lower() not in ALLOWED)
                self.assertEqual(outside, [], "%s imports DLLs outside the KnownDLLs" % name)

    def test_installer_and_uninstaller_import_no_network_library(self):
        for name in ("QUVA-Local-Setup.exe", "QUVA-Local-Uninstall.exe"):
            with self.subTest(name):
                dlls = {d.lower() for d in imported_dlls(os.path.join(PACKAGE, name))}
                self.assertEqual(dlls & NOT_IN_TOOLS, set())


if __name__ == "__main__":
    missing = [e for e in EXECUTABLES if not os.path.exists(os.path.join(PACKAGE, e))]
    if not BUILD or missing:
        print("the Windows package is not built: missing " + ", ".join(missing), file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
