"""Runs that must tell the truth: system processes, owners hidden from us,
failed and hung listings, odd inherited state. Each runs as the first process
of a PID namespace of its own, in a session of its own, with real sockets and
processes and the real tools."""

import json
import os
import pty
import select
import signal
import subprocess
import sys
import time
import unittest

from harness import DONE, HERE, OS_ERROR, PROMPT, STAGE, TOOLS, Staged, figure

SYSTEM = "该端口由系统进程占用，无法结束\n"
HIDDEN = "无权查看占用该端口的进程\n"
FREEPORT = os.path.join(STAGE, "bin", "freeport")


def scenario(name, mount_proc=True, **cfg):
    cfg.update(freeport=FREEPORT, tools=TOOLS, thread_holder=os.environ.get("THREAD_HOLDER"))
    unshare = ["setsid", "unshare", "--pid", "--fork"] + (["--mount-proc"] if mount_proc else [])
    out = subprocess.run(unshare + [sys.executable, os.path.join(HERE, "ns_scenarios.py"), name,
                                    json.dumps(cfg)],
                         capture_output=True, timeout=180)
    if out.returncode != 0:
        raise AssertionError(out.stderr.decode("utf-8", "replace"))
    report = json.loads(out.stdout)
    assert report["pid1"]
    return report


class Truth(unittest.TestCase):
    def test_init_sharing_a_socket_is_never_the_one_ended(self):
        r = scenario("init_shares_the_socket")
        # The service that shares init's socket goes first...
        self.assertEqual(r["first"]["stdout"], PROMPT + DONE)
        self.assertEqual(r["first"]["status"], 0)
        self.assertEqual(r["first"]["service_ended_by"], signal.SIGKILL)
        # ...then init holds it alone, and that is said, not "done".
        self.assertEqual(r["second"]["stdout"], PROMPT + SYSTEM + DONE)
        self.assertEqual(r["second"]["status"], 1)
        self.assertEqual(r["taskkill_init"]["status"], 1)
        self.assertIn("never ended", r["taskkill_init"]["stderr"])

    def test_proc_of_another_pid_namespace_is_refused(self):
        r = scenario("another_namespaces_proc", mount_proc=False)
        self.assertNotEqual(r["proc_self"], "1", "the namespace got a /proc of its own")
        self.assertEqual(r["stdout"], PROMPT + OS_ERROR + DONE)
        self.assertEqual(r["status"], 1)
        self.assertIn("PID namespace", r["stderr"])
        self.assertTrue(r["holder_alive"])
        self.assertTrue(r["canary_alive"])

    # The sanitizers' runtime needs descriptors of its own, and reports its
    # own failure to get them as an error of the program's.
    @unittest.skipIf(os.environ.get("FREEPORT_SANITIZED"), "no room for the sanitizers")
    def test_listing_out_of_descriptors_is_a_failure_not_nobody(self):
        r = scenario("too_few_descriptors", nofile=4)
        self.assertEqual(r["stdout"], PROMPT + OS_ERROR + DONE)
        self.assertEqual(r["status"], 1)
        self.assertIn("Too many open files", r["stderr"])

    def test_owner_whose_main_thread_has_ended(self):
        r = scenario("main_thread_ended")
        self.assertEqual(r["stdout"], PROMPT + DONE)
        self.assertEqual(r["status"], 0)
        self.assertEqual(r["holder_ended_by"], signal.SIGKILL)

    def test_a_listing_that_never_ends_is_ended(self):
        r = scenario("listing_never_ends")
        self.assertEqual(r["stdout"], PROMPT + DONE)
        self.assertEqual(r["status"], 0)
        self.assertEqual(r["holder_ended_by"], signal.SIGKILL)
        self.assertFalse(r["listing_left"])
        self.assertLess(r["seconds"], 30)
        figure(f"listing tool that never ends: ended by freeport, run took {r['seconds']:.1f} s")

    def test_inherited_state(self):
        for name in ("sigchld_ignored", "nonblocking_input", "pid_max_lowered"):
            with self.subTest(name):
                r = scenario(name)
                self.assertEqual(r["stdout"], PROMPT + DONE, r["stderr"])
                self.assertEqual(r["status"], 0)
                self.assertEqual(r["holder_ended_by"], signal.SIGKILL)
                if name == "pid_max_lowered":
                    self.assertLess(r["pid_max"], r["holder_pid"])

    def test_owner_of_another_user(self):
        r = scenario("owner_of_another_user")
        self.assertEqual(r["user"]["stdout"], PROMPT + HIDDEN + DONE)
        self.assertEqual(r["user"]["status"], 1)
        self.assertTrue(r["user"]["holder_alive"])
        self.assertEqual(r["root"]["stdout"], PROMPT + DONE)
        self.assertEqual(r["root"]["holder_ended_by"], signal.SIGKILL)


class OnATerminal(Staged):
    def read_until(self, fd, wanted, timeout=30):
        seen = b""
        deadline = time.monotonic() + timeout
        while wanted not in seen:
            left = deadline - time.monotonic()
            self.assertTrue(left > 0 and select.select([fd], [], [], left)[0],
                            f"never saw {wanted!r}; the terminal shows {seen!r}")
            seen += os.read(fd, 4096)
        return seen

    def test_ctrl_c_after_the_notice_spares_the_termination_under_way(self):
        # A termination tool that takes a while; Ctrl+C at the final prompt
        # is for freeport, and must not cut the tool short.
        ended = os.path.join(self.prefix, "ended")
        self.tool("netstat", "#!/bin/sh\n"
                  "echo '  TCP    127.0.0.1:4321   0.0.0.0:0   LISTENING   4242'\n")
        self.tool("taskkill", f"#!/bin/sh\nsleep 1\necho \"$2\" > {ended}\n")
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(self.exe, [self.exe])
        try:
            self.read_until(fd, PROMPT.encode())
            os.write(fd, b"4321\n")
            self.read_until(fd, DONE.encode())
            os.write(fd, b"\x03")
            _, status = os.waitpid(pid, 0)
            pid = 0
            self.assertEqual(os.waitstatus_to_exitcode(status), -signal.SIGINT)
            # The terminal stays open meanwhile: closing it would hang up on
            # the tool for another reason.
            deadline = time.monotonic() + 10
            while not os.path.exists(ended) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(os.path.exists(ended), "Ctrl+C cut the termination tool short")
            with open(ended) as f:
                self.assertEqual(f.read(), "4242\n")
        finally:
            if pid:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            os.close(fd)


if __name__ == "__main__":
    unittest.main()
