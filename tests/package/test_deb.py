"""The Debian package and the tarball, installed and used as users get them."""

import glob
import os
import re
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "linux"))
from harness import Holder, bindable  # noqa: E402

PACKAGES = os.environ["FREEPORT_PACKAGES"]
UNPACKED = os.environ["FREEPORT_UNPACKED"]
VERSION = os.environ["FREEPORT_VERSION"]
OUTPUT = "输入端口号：完成".encode("utf-8")


def the_deb():
    debs = glob.glob(os.path.join(PACKAGES, f"freeport_{VERSION}_*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def deb_files(deb):
    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True,
                             check=True).stdout
    return sorted(line.split()[-1].lstrip(".") for line in listing.splitlines()
                  if not line.startswith("d"))


def installed(package="freeport"):
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                            capture_output=True, text=True)
    return status.returncode == 0 and "installed" in status.stdout.split()


class Packages(unittest.TestCase):
    def frees_a_real_port(self, freeport):
        holder = Holder("tcp4", 0)
        self.addCleanup(holder.stop)
        self.assertTrue(holder.ready)
        result = subprocess.run([freeport], input=f"{holder.port}\n\n".encode(),
                                capture_output=True, timeout=60)
        self.assertEqual(result.stdout, OUTPUT)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(holder.died_of(), signal.SIGKILL)
        self.assertTrue(bindable("tcp4", holder.port))

    def test_deb_needs_at_most_libc(self):
        depends = subprocess.run(["dpkg-deb", "-f", the_deb(), "Depends"], capture_output=True,
                                 text=True, check=True).stdout
        names = {m.group(1) for d in depends.split(",") if (m := re.match(r"\s*([^\s(]+)", d))}
        self.assertLessEqual(names, {"libc6", "libstdc++6"})

    def test_deb_installs_works_and_removes_every_file(self):
        if installed():
            self.skipTest("freeport is already installed here; not touching it")
        deb = the_deb()
        files = deb_files(deb)
        for wanted in ("/usr/bin/freeport", "/usr/libexec/freeport/netstat",
                       "/usr/libexec/freeport/taskkill", "/usr/share/man/man1/freeport.1.gz",
                       "/usr/share/bash-completion/completions/freeport",
                       "/usr/share/zsh/vendor-completions/_freeport",
                       "/usr/share/fish/vendor_completions.d/freeport.fish",
                       "/usr/share/doc/freeport/copyright", "/usr/share/doc/freeport/changelog.gz"):
            self.assertIn(wanted, files)
        subprocess.run(["dpkg", "-i", deb], check=True, capture_output=True)
        try:
            self.assertTrue(installed())
            for path in files:
                self.assertTrue(os.path.isfile(path), path)
            self.frees_a_real_port("/usr/bin/freeport")
        finally:
            subprocess.run(["dpkg", "-r", "freeport"], check=True, capture_output=True)
        self.assertFalse(installed())
        for path in files:
            self.assertFalse(os.path.exists(path), f"{path} was left behind")
        for folder in ("/usr/libexec/freeport", "/usr/share/doc/freeport"):
            self.assertFalse(os.path.exists(folder), f"{folder} was left behind")

    def test_lintian_finds_nothing(self):
        result = subprocess.run(["lintian", "--fail-on", "error,warning", the_deb()],
                                capture_output=True, text=True)
        findings = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual(findings, [])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_manual_page_names_every_option_of_the_help(self):
        page = os.path.join(UNPACKED, "usr", "share", "man", "man1", "freeport.1.gz")
        shown = subprocess.run(["man", "-l", page], capture_output=True, text=True, check=True,
                               env=dict(os.environ, MANWIDTH="80", LANG="C.UTF-8")).stdout
        help_text = subprocess.run([os.path.join(UNPACKED, "usr", "bin", "freeport"), "--help"],
                                   capture_output=True, text=True, check=True,
                                   env=dict(os.environ, LANG="C", LC_ALL="")).stdout
        options = set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", help_text))
        self.assertGreaterEqual(len(options), 15, options)
        for option in sorted(options):
            self.assertIn(option, shown, f"the manual page does not name {option}")
        for section in ("SYNOPSIS", "EXIT STATUS", "FILES", "EXAMPLES", "/usr/libexec/freeport"):
            self.assertIn(section, shown)

    def complete(self, shell, line):
        """What the installed completion of `shell` offers for `line`, the
        cursor at its end: the words alone, without descriptions."""
        share = os.path.join(UNPACKED, "usr", "share")
        env = dict(os.environ, PATH=os.path.join(UNPACKED, "usr", "bin") + ":" + os.environ["PATH"])
        if shell == "bash":
            words = line.split(" ")
            command = (f"source {share}/bash-completion/completions/freeport; "
                       f"COMP_WORDS=({' '.join(repr(w) for w in words)}); "
                       f"COMP_CWORD={len(words) - 1}; $(complete -p freeport | cut -d' ' -f3); "
                       'printf "%s\\n" "${COMPREPLY[@]}"')
            argv = ["bash", "--norc", "-c", command]
        elif shell == "zsh":
            argv = ["zsh", "-f", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                              "zsh_complete.zsh"),
                    f"{share}/zsh/vendor-completions", line]
        else:
            argv = ["fish", "--no-config", "-c",
                    f"source {share}/fish/vendor_completions.d/freeport.fish; complete -C $argv[1]",
                    line]
        out = subprocess.run(argv, capture_output=True, text=True, timeout=30, check=True,
                             env=env).stdout
        return sorted({word.split("\t")[0] for word in out.splitlines() if word})

    def test_completions_offer_options_and_the_ports_held_now(self):
        holder, other = Holder("tcp4", 0), Holder("udp6", 0)
        for h in (holder, other):
            self.addCleanup(h.stop)
            self.assertTrue(h.ready)
        port = str(holder.port)
        for shell in ("bash", "zsh", "fish"):
            for line, offered in (("freeport --d", ["--dry-run"]),
                                  ("freeport 8080 --l", ["--list"]),
                                  (f"freeport {port[:2]}", [port]),
                                  (f"freeport -n {port[:3]}", [port]),
                                  ("freeport ", [port, str(other.port)]),
                                  ("freeport --wait ", [])):
                with self.subTest(shell=shell, line=line):
                    found = self.complete(shell, line)
                    if offered:
                        # Other ports held now may share the first digits.
                        self.assertLessEqual(set(offered), set(found))
                        self.assertTrue(all(w.startswith(line.split(" ")[-1]) for w in found))
                    else:
                        self.assertEqual(found, [])

    def test_tarball_holds_the_deb_tree_and_works_where_unpacked(self):
        unpacked = sorted(
            os.path.join(root, name)[len(UNPACKED):]
            for root, _, names in os.walk(UNPACKED) for name in names)
        self.assertEqual(unpacked, deb_files(the_deb()))
        self.frees_a_real_port(os.path.join(UNPACKED, "usr", "bin", "freeport"))


if __name__ == "__main__":
    unittest.main()
