"""The macOS system's turns at a port (a lock on /tmp/freeport-port-PORT;
FREEPORT_TURNS names the simulation's folder for /tmp),
run over the libproc stand-in: a run waits for another run's turn, and for
nothing a user of its own could leave there. In a PID namespace and session
of its own: the runs end the holders the test starts."""

import fcntl
import os
import socket
import subprocess
import sys
import time
import unittest

STAGE = os.environ["FREEPORT_STAGE"]
FREEPORT = os.path.join(STAGE, "bin", "freeport")
TURNS = os.environ["FREEPORT_TURNS"]
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
HOLDER = """\
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
time.sleep(1000)
"""


class Turns(unittest.TestCase):
    def holder(self):
        proc = subprocess.Popen([sys.executable, "-c", HOLDER], stdout=subprocess.PIPE)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        return proc, int(proc.stdout.readline())

    def lock_path(self, port):
        path = os.path.join(TURNS, f"freeport-port-{port}")
        self.addCleanup(lambda: os.path.lexists(path) and os.unlink(path))
        return path

    def test_a_run_waits_for_the_turn_of_another(self):
        proc, port = self.holder()
        # The turn of a run of root's, as that run takes it.
        fd = os.open(self.lock_path(port), os.O_RDONLY | os.O_CREAT, 0o644)
        self.addCleanup(os.close, fd)
        fcntl.flock(fd, fcntl.LOCK_EX)
        run = subprocess.Popen([FREEPORT, str(port), "-w", "600"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        self.addCleanup(run.kill)
        time.sleep(1)
        # While the turn is another's, the holder is not this run's to end.
        self.assertIsNone(proc.poll())
        self.assertIsNone(run.poll())
        fcntl.flock(fd, fcntl.LOCK_UN)
        out, err = run.communicate(timeout=120)
        self.assertEqual(run.returncode, 0, err)
        self.assertIn(f"pid {proc.pid}", out.decode())
        self.assertIsNotNone(proc.wait(timeout=60))

    def test_nothing_another_user_leaves_there_holds_a_run(self):
        for squat in ("lock", "link"):
            with self.subTest(squat=squat):
                proc, port = self.holder()
                path = self.lock_path(port)
                if squat == "lock":
                    # A file of their own, locked for as long as they like.
                    locked = path
                else:
                    # A link to a file of root's, which they lock: read-only
                    # is enough for a lock.
                    locked = os.path.join(TURNS, f"root-file-macos-{port}")
                    with open(locked, "w"):
                        pass
                    self.addCleanup(os.unlink, locked)
                    subprocess.run(NOBODY + ["ln", "-s", locked, path], check=True)
                code = ("import fcntl, os, sys, time\n"
                        f"fd = os.open({locked!r}, os.O_RDONLY | os.O_CREAT, 0o644)\n"
                        "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                        "print('held', flush=True)\n"
                        "time.sleep(1000)\n")
                squatter = subprocess.Popen(NOBODY + [sys.executable, "-c", code],
                                            stdout=subprocess.PIPE)
                self.addCleanup(squatter.wait)
                self.addCleanup(squatter.kill)
                self.assertEqual(squatter.stdout.readline(), b"held\n")
                # With a wait far longer than the test's bound: a run that
                # waited for the squatter would not end within it.
                run = subprocess.run([FREEPORT, str(port), "-w", "600"], capture_output=True,
                                     timeout=120)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIsNotNone(proc.wait(timeout=60))


if __name__ == "__main__":
    unittest.main()
