"""The Windows zip: what it holds, and that its exe needs no DLL that a
Windows machine might lack."""

import os
import re
import subprocess
import unittest
import zipfile

ZIP = os.environ["FREEPORT_ZIP"]
VERSION = os.environ["FREEPORT_VERSION"]
OBJDUMP = os.environ["OBJDUMP"]
TOP = f"freeport-{VERSION}-win64/"

# DLLs that every 64-bit Windows has.
SYSTEM_DLLS = re.compile(r"(kernel32|user32|advapi32|shell32|ntdll|msvcrt|ucrtbase|iphlpapi|ws2_32"
                         r"|api-ms-win-[a-z0-9-]+)\.dll", re.I)


class Zip(unittest.TestCase):
    def test_holds_the_exe_readme_and_licence(self):
        with zipfile.ZipFile(ZIP) as z:
            names = sorted(n for n in z.namelist() if not n.endswith("/"))
        self.assertEqual(names, sorted(TOP + n for n in ("freeport.exe", "README.md", "LICENSE")))

    def test_exe_imports_only_system_dlls(self):
        with zipfile.ZipFile(ZIP) as z:
            exe = z.read(TOP + "freeport.exe")
        path = os.path.join(os.path.dirname(ZIP), "imports-check.exe")
        with open(path, "wb") as f:
            f.write(exe)
        dump = subprocess.run([OBJDUMP, "-p", path], capture_output=True, text=True,
                              check=True).stdout
        dlls = re.findall(r"DLL Name: (\S+)", dump)
        self.assertIn("KERNEL32.dll", dlls)
        for dll in dlls:
            self.assertTrue(SYSTEM_DLLS.fullmatch(dll), f"{dll} is no system DLL")
        self.assertRegex(dump, r"Magic\s+020b")  # PE32+: a 64-bit exe


if __name__ == "__main__":
    unittest.main()
