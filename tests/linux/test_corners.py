"""The kernel's corners, from the command line: thread groups, descriptor
limits, connections that outlive their server, descriptors outside a
process's table, and what cannot be seen. The whole module runs as the first
process of PID and network namespaces of its own, in a session of its own
(see CMakeLists.txt): what it signals and binds is all in here."""

import json
import os
import signal
import subprocess
import sys
import unittest

from harness import bindable
from test_command import CommandCase, reap

THREAD_HOLDER = os.environ.get("THREAD_HOLDER", "")


def setUpModule():
    # A network namespace starts with its loopback down.
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


class ThreadGroups(CommandCase):
    def test_a_holder_whose_main_thread_has_ended_is_ended_whole(self):
        if not THREAD_HOLDER:
            self.skipTest("no thread holder built")
        port = self.free_port()
        proc = subprocess.Popen([THREAD_HOLDER, str(port)], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdout.close()))
        self.assertEqual(proc.stdout.readline().strip(), "ready")
        result = self.freeport(port, "--json")
        self.assertEqual(result.returncode, 0, result.stdout)
        owners = json.loads(result.stdout)["ports"][0]["owners"]
        self.assertEqual([(o["pid"], o["result"]) for o in owners], [(proc.pid, "ended")])
        # Every thread went, and with them the socket.
        self.assertEqual(proc.wait(10), -signal.SIGKILL)
        self.assertTrue(bindable("tcp4", port))


if __name__ == "__main__":
    unittest.main()
