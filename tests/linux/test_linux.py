"""The installed freeport on Linux, end to end: real sockets on loopback held
by processes of our own, the real listing and termination tools."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest

from harness import (DONE, HERE, INVALID, NO_OWNER, OS_ERROR, PROMPT, TOOLS, Case, Holder, Staged,
                     bindable, runnable_by_anyone)


class FreesRealPorts(Case):
    def test_each_kind_of_owner_dies_of_sigkill_and_the_decoys_live(self):
        for kind in ("tcp4", "tcp6", "udp4", "udp6"):
            with self.subTest(kind=kind):
                decoys = {
                    # Lines that a plain substring match on P would take first.
                    "longer": ("tcp4", lambda p: p * 10 + 1),
                    "prefixed": ("udp4", lambda p: 10000 + p),
                    "longer6": ("tcp6", lambda p: p * 10 + 2),
                }
                layout = dict(decoys, target=(kind, lambda p: p))
                p, holders = self.hold(layout)
                if kind == "tcp4":
                    client = Holder("client4", p)  # foreign port P only
                    self.holders.append(client)
                    self.assertTrue(client.ready)
                result = self.run_freeport(f"{p}\n\n".encode())
                self.assertEqual(result.stdout.decode("utf-8"), PROMPT + DONE)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(holders["target"].died_of(), signal.SIGKILL)
                self.assertTrue(bindable(kind, p), "the port is still taken")
                for name in decoys:
                    self.assertTrue(holders[name].alive(), f"decoy {name} was ended")
                if kind == "tcp4":
                    self.assertTrue(client.alive(), "the client of the port was ended")
                for h in self.holders:
                    h.stop()
                self.holders.clear()

    def test_port_typed_with_blanks_and_fullwidth_digits(self):
        p, holders = self.hold({"target": ("tcp4", lambda p: p)})
        typed = " \t\u3000" + "".join(chr(0xFF10 + int(d)) for d in str(p)) + "  "
        result = self.run_freeport((typed + "\r\n\r\n").encode("utf-8"))
        self.assertEqual(result.stdout.decode("utf-8"), PROMPT + DONE)
        self.assertEqual(holders["target"].died_of(), signal.SIGKILL)

    def test_invalid_ports_end_nothing(self):
        p, holders = self.hold({"bystander": ("tcp4", lambda p: p)})
        for typed in [b"", b"  ", b"0", b"65536", b"-1", b"1 2", b"http", b"\xff\xfe",
                      b"80\x00", str(p).encode() + b"x"]:
            with self.subTest(typed=typed):
                result = self.run_freeport(typed + b"\n\n")
                self.assertEqual(result.stdout.decode("utf-8"), PROMPT + INVALID + DONE)
                self.assertEqual(result.returncode, 1)
        self.assertTrue(holders["bystander"].alive())

    def test_port_nobody_owns(self):
        p = self.free_port()
        result = self.run_freeport(f"{p}\n\n".encode())
        self.assertEqual(result.stdout.decode("utf-8"), PROMPT + NO_OWNER + DONE)
        self.assertEqual(result.returncode, 1)

    def test_input_ending_at_the_prompt(self):
        result = self.run_freeport(b"")
        self.assertEqual(result.stdout.decode("utf-8"), PROMPT)
        self.assertEqual(result.returncode, 1)

    def test_input_ending_at_the_notice_keeps_the_status(self):
        p, holders = self.hold({"target": ("udp6", lambda p: p)})
        result = self.run_freeport(str(p).encode())
        self.assertEqual(result.stdout.decode("utf-8"), PROMPT + DONE)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(holders["target"].died_of(), signal.SIGKILL)


class StagedCopy(Staged):
    """freeport copied into a prefix of its own, with tools we choose."""

    def test_termination_tool_missing(self):
        self.tool("netstat")
        p, holders = self.hold({"target": ("tcp4", lambda p: p)})
        result = self.run_freeport(f"{p}\n\n".encode(), exe=self.exe)
        self.assertEqual(result.stdout.decode("utf-8"), PROMPT + OS_ERROR + DONE)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(holders["target"].alive())

    def test_listing_tool_missing(self):
        self.tool("taskkill")
        result = self.run_freeport(b"8080\n\n", exe=self.exe)
        self.assertEqual(result.stdout.decode("utf-8"), PROMPT + OS_ERROR + DONE)
        self.assertEqual(result.returncode, 1)

    def test_tools_get_their_arguments_whole_and_only_stderr_shows(self):
        record = os.path.join(self.prefix, "record")
        self.tool("netstat", textwrap.dedent(f"""\
            #!/bin/sh
            printf '%s\\n' "$@" > {record}.netstat
            echo '  TCP    127.0.0.1:4321   0.0.0.0:0   LISTENING   a"b\\\\c$(x)'
            """))
        self.tool("taskkill", textwrap.dedent(f"""\
            #!/bin/sh
            printf '%s\\n' "$#" "$@" > {record}.taskkill.part
            mv {record}.taskkill.part {record}.taskkill
            echo TOOL-STDERR >&2
            echo TOOL-STDOUT
            """))
        result = self.run_freeport(b"4321\n\n", exe=self.exe)
        self.assertEqual(result.stdout.decode("utf-8"), PROMPT + DONE)
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"TOOL-STDERR", result.stderr)
        self.assertNotIn(b"TOOL-STDOUT", result.stderr)
        with open(record + ".netstat") as f:
            self.assertEqual(f.read(), "-ano\n")
        with open(record + ".taskkill") as f:
            self.assertEqual(f.read(), "3\n/pid\na\"b\\c$(x)\n/f\n")

    def test_listing_is_closed_unread_once_the_owner_is_found(self):
        # A listing that would run for ever must end on the closed pipe.
        self.tool("netstat", textwrap.dedent("""\
            #!/usr/bin/env python3
            import sys
            sys.stdout.write("  TCP    127.0.0.1:4321   0.0.0.0:0   LISTENING   4242\\n")
            while True:
                sys.stdout.write("  TCP    127.0.0.1:1   0.0.0.0:0   LISTENING   1\\n" * 1000)
            """))
        self.tool("taskkill", "#!/bin/sh\nexit 0\n")
        result = self.run_freeport(b"4321\n\n", exe=self.exe)
        self.assertEqual(result.stdout.decode("utf-8"), PROMPT + DONE)
        self.assertEqual(result.returncode, 0)

    def test_tools_on_path_or_in_the_current_directory_are_never_run(self):
        planted = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, planted)
        marker = os.path.join(planted, "ran")
        for name in ("netstat", "taskkill"):
            path = os.path.join(planted, name)
            with open(path, "w") as f:
                f.write(f"#!/bin/sh\ntouch {marker}\n")
            os.chmod(path, 0o755)
        p, holders = self.hold({"target": ("tcp4", lambda p: p)})
        env = dict(os.environ, PATH=planted + ":.:" + os.environ["PATH"])
        result = self.run_freeport(f"{p}\n\n".encode(), cwd=planted, env=env)
        self.assertEqual(result.stdout.decode("utf-8"), PROMPT + DONE)
        self.assertEqual(holders["target"].died_of(), signal.SIGKILL)
        self.assertFalse(os.path.exists(marker), "a planted tool was run")

    def test_hostile_owners_never_reach_kill_in_a_namespace_of_their_own(self):
        # A kill(0) or kill(-1) here would end every process in the namespace,
        # and nothing outside it: setsid keeps our own group out of reach.
        self.tool("taskkill")
        for owner in ["-1", "+1", "-0", "99999999999999999999", "4294967295", "1x"]:
            with self.subTest(owner=owner):
                self.tool("netstat", textwrap.dedent(f"""\
                    #!/bin/sh
                    echo '  TCP    127.0.0.1:4321   0.0.0.0:0   LISTENING   {owner}'
                    """))
                out = subprocess.run(
                    ["setsid", "unshare", "--pid", "--fork", "--mount-proc", sys.executable,
                     os.path.join(HERE, "ns_driver.py"), self.exe, "4321\n\n"],
                    capture_output=True, timeout=120, check=True)
                report = json.loads(out.stdout)
                self.assertTrue(report["pid1"])
                self.assertTrue(report["canary_alive"], report)
                self.assertEqual(report["stdout"], PROMPT + DONE)
                self.assertEqual(report["leftovers"], [])
                self.assertIn("usage: taskkill", report["stderr"])


class Tools(Case):
    def test_taskkill_ends_with_sigkill_or_sigterm_and_says_so(self):
        for force, sig in ((True, signal.SIGKILL), (False, signal.SIGTERM)):
            with self.subTest(force=force):
                victim = subprocess.Popen(["sleep", "1000"])
                args = ["/PID", str(victim.pid)] + (["/F"] if force else [])
                result = subprocess.run([os.path.join(TOOLS, "taskkill"), *args],
                                        capture_output=True, text=True)
                self.assertEqual(result.returncode, 0)
                self.assertIn(str(victim.pid), result.stdout)
                self.assertEqual(victim.wait(10), -sig)

    def test_taskkill_failures(self):
        gone = subprocess.Popen(["true"])
        gone.wait()
        taskkill = os.path.join(TOOLS, "taskkill")
        result = subprocess.run([taskkill, "/pid", str(gone.pid), "/f"], capture_output=True)
        self.assertEqual(result.returncode, 128)
        self.assertTrue(result.stderr)
        victim = subprocess.Popen(["sleep", "1000"])
        self.addCleanup(victim.wait)
        self.addCleanup(victim.kill)
        result = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 runnable_by_anyone(taskkill), "/pid", str(victim.pid), "/f"],
                                capture_output=True)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr)
        self.assertIsNone(victim.poll())
        result = subprocess.run([taskkill, "/pid", "0", "/f"], capture_output=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"usage", result.stderr)

    def test_taskkill_signals_first_even_with_its_output_closed(self):
        victim = subprocess.Popen(["sleep", "1000"])
        r, w = os.pipe()
        os.close(r)
        result = subprocess.run([os.path.join(TOOLS, "taskkill"), "/pid", str(victim.pid), "/f"],
                                stdout=w, stderr=subprocess.PIPE)
        os.close(w)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(victim.wait(10), -signal.SIGKILL)

    def test_netstat_lists_our_sockets_with_their_owners(self):
        p, holders = self.hold({"t4": ("tcp4", lambda p: p), "t6": ("tcp6", lambda p: p),
                                "u4": ("udp4", lambda p: p), "u6": ("udp6", lambda p: p)})
        out = subprocess.run([os.path.join(TOOLS, "netstat"), "-ano"], capture_output=True,
                             text=True, check=True).stdout
        lines = [line.split() for line in out.splitlines()]
        expected = [["TCP", f"127.0.0.1:{p}", "0.0.0.0:0", "LISTENING", str(holders["t4"].proc.pid)],
                    ["TCP", f"[::1]:{p}", "[::]:0", "LISTENING", str(holders["t6"].proc.pid)],
                    ["UDP", f"127.0.0.1:{p}", "*:*", str(holders["u4"].proc.pid)],
                    ["UDP", f"[::1]:{p}", "*:*", str(holders["u6"].proc.pid)]]
        for want in expected:
            self.assertIn(want, lines)
        # TCP over IPv4, then IPv6, then UDP over IPv4, then IPv6.
        self.assertEqual(sorted(expected, key=lines.index), expected)

    def test_netstat_ends_quietly_when_the_reader_goes(self):
        h = Holder("udp4", 0, extra=3000)  # a listing far larger than a pipe holds
        self.holders.append(h)
        self.assertTrue(h.ready)
        proc = subprocess.Popen([os.path.join(TOOLS, "netstat"), "-ano"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdout.read(100)
        proc.stdout.close()
        _, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(err, b"")

    def test_netstat_refuses_other_arguments(self):
        for args in ([], ["-an"], ["-ano", "-b"], ["/ano"], ["-anox"]):
            with self.subTest(args=args):
                result = subprocess.run([os.path.join(TOOLS, "netstat"), *args],
                                        capture_output=True)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertIn(b"usage", result.stderr)


if __name__ == "__main__":
    unittest.main()
