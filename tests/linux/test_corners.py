"""The kernel's corners, from the command line: thread groups, descriptor
limits, connections that outlive their server, descriptors outside a
process's table, and what cannot be seen. The whole module runs as the first
process of PID and network namespaces of its own, in a session of its own
(see CMakeLists.txt): what it signals and binds is all in here."""

import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
import unittest

from harness import DONE, FREEPORT, PROMPT, alive, bindable, runnable_by_anyone
from test_command import ENGLISH, CommandCase, reap

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

# A server as many are written: no SO_REUSEADDR. It accepts one client and
# prints "accepted"; ended, it leaves that connection lingering on its port.
PLAIN_SERVER = textwrap.dedent("""\
    import signal, socket, sys
    s = socket.socket()
    s.bind(("127.0.0.1", int(sys.argv[1])))
    s.listen()
    print("up", flush=True)
    c, _ = s.accept()
    print("accepted", flush=True)
    while True:
        signal.pause()
    """)

THREAD_HOLDER = os.environ.get("THREAD_HOLDER", "")
HIDDEN_HOLDER = os.environ.get("HIDDEN_HOLDER", "")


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


# Holds 127.0.0.1:PORT in COUNT processes (forked sharers) and, with
# CHILDREN, starts that many `sleep` children that hold nothing. Prints the
# sharers' PIDs, then the children's.
CROWD = textwrap.dedent("""\
    import os, signal, socket, subprocess, sys
    port, count, children = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    s = socket.socket()
    s.bind(("127.0.0.1", port))
    s.listen()
    pids = [os.getpid()]
    for _ in range(count - 1):
        child = os.fork()
        if child == 0:
            while True:
                signal.pause()
        pids.append(child)
    kids = [subprocess.Popen(["sleep", "1000"], close_fds=True).pid for _ in range(children)]
    print(" ".join(map(str, pids)), flush=True)
    print(" ".join(map(str, kids)), flush=True)
    while True:
        signal.pause()
    """)


class Descriptors(CommandCase):
    """More processes to end than freeport may hold descriptors for."""

    def crowd(self, count, children=0):
        port = self.free_port()
        proc = subprocess.Popen([sys.executable, "-c", CROWD, str(port), str(count),
                                 str(children)], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdout.close(), reap()))
        holders = [int(p) for p in proc.stdout.readline().split()]
        kids = [int(p) for p in proc.stdout.readline().split()]
        self.assertEqual(len(holders), count)
        return port, holders, kids

    def limited(self, limit, *args):
        return subprocess.run(["prlimit", f"--nofile={limit}", "--", FREEPORT,
                               *map(str, args)], capture_output=True, timeout=300,
                              stdin=subprocess.DEVNULL, env=ENGLISH)

    def test_more_sharers_than_descriptors(self):
        # soft:hard. The soft limit is raised to the hard one; past what the
        # hard one allows, processes are held by PID and start time.
        for limit in ("16:4096", "160:160"):
            with self.subTest(limit=limit):
                port, holders, _ = self.crowd(200)
                result = self.limited(limit, port, "--json", "-w", "30")
                self.assertEqual(result.returncode, 0, result.stderr)
                report = json.loads(result.stdout)["ports"][0]
                self.assertTrue(report["free"])
                self.assertEqual(sorted((o["pid"], o["result"]) for o in report["owners"]),
                                 [(pid, "ended") for pid in sorted(holders)])
                self.assertEqual([pid for pid in holders if alive(pid)], [])
                self.assertTrue(bindable("tcp4", port))
                reap()

    def test_a_tree_larger_than_the_descriptors(self):
        port, holders, kids = self.crowd(1, children=1100)
        result = self.limited("160:160", port, "--json", "--tree", "-w", "30")
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(result.stdout)["ports"][0]
        self.assertEqual([(o["pid"], o["result"]) for o in report["owners"]],
                         [(holders[0], "ended")])
        reap()
        self.assertEqual([pid for pid in kids if alive(pid)], [])


def as_nobody(*args, prefix=()):
    exe = runnable_by_anyone(FREEPORT)
    return subprocess.run([*prefix, *NOBODY, exe, *map(str, args)], capture_output=True,
                          timeout=120, stdin=subprocess.DEVNULL, env=ENGLISH)


class Unseen(CommandCase):
    """Why a holder cannot be seen, told truly."""

    def hold(self, port, prefix=()):
        proc = subprocess.Popen([*prefix, sys.executable, "-c", PLAIN_SERVER, str(port)],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdout.close()))
        self.assertEqual(proc.stdout.readline().strip(), "up")
        return proc

    def unseen(self, result):
        report = json.loads(result.stdout)["ports"][0]
        self.assertFalse(report["free"])
        [owner] = report["owners"]
        self.assertEqual((owner["pid"], owner["result"]), (None, "failed"))
        return owner["error"]

    def test_root_that_cannot_read_some_descriptors_names_them(self):
        # (how root looks, what it must say, what it must not)
        cases = [
            # Root of a user namespace of its own: every capability, but
            # only over that namespace, not over the holder's user.
            (["unshare", "--user", "--map-root-user"], "even to root with CAP_SYS_PTRACE",
             "--cap-add"),
            (["setpriv", "--inh-caps=-sys_ptrace", "--bounding-set=-sys_ptrace"],
             "it needs CAP_SYS_PTRACE", None),
        ]
        for prefix, says, never in cases:
            with self.subTest(prefix=prefix[0]):
                port = self.free_port()
                proc = self.hold(port, NOBODY)
                result = subprocess.run([*prefix, FREEPORT, str(port), "--json", "-w", "0"],
                                        capture_output=True, timeout=60, env=ENGLISH)
                self.assertEqual(result.returncode, 1, result.stderr)
                error = self.unseen(result)
                self.assertIn(says, error)
                self.assertRegex(error, rf"it may be held by: [^;]*python[^;]* \({proc.pid}\)")
                if never:
                    self.assertNotIn(never, error)
                self.assertIsNone(proc.poll())

    def test_proc_hiding_other_users_processes_says_run_as_root(self):
        port = self.free_port()
        proc = self.hold(port)  # root's
        # This mount namespace's own /proc, hiding other users' processes.
        hidden = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                  'mount -t proc -o hidepid=2 proc /proc && exec "$@"', "sh"]
        result = as_nobody(port, "--json", "-w", "0", prefix=hidden)
        self.assertEqual(result.returncode, 1, result.stderr)
        error = self.unseen(result)
        self.assertTrue(error.startswith("owner not visible to this user: run as root"), error)
        self.assertIsNone(proc.poll())


class OutsideTheTable(CommandCase):
    """A socket that no process's descriptor folder shows."""

    def test_its_holder_is_found_and_ended(self):
        if not HIDDEN_HOLDER:
            self.skipTest("no hidden holder built")
        # A thread with a descriptor table of its own; an io_uring instance's
        # registered file.
        for how in ("unshared", "uring"):
            with self.subTest(how=how):
                port = self.free_port()
                proc = subprocess.Popen([HIDDEN_HOLDER, how, str(port)], stdout=subprocess.PIPE,
                                        text=True)
                self.addCleanup(lambda p=proc: (p.kill(), p.wait(), p.stdout.close()))
                answer = proc.stdout.readline().strip()
                if answer == "unsupported":
                    self.skipTest("no io_uring here")
                self.assertEqual(answer, "ready")
                self.assertNotIn(f"socket:", " ".join(
                    os.readlink(f"/proc/{proc.pid}/fd/{fd}")
                    for fd in os.listdir(f"/proc/{proc.pid}/fd")))
                result = self.freeport(port, "--json")
                owners = json.loads(result.stdout)["ports"][0]["owners"]
                self.assertEqual([(o["pid"], o["result"]) for o in owners if o["pid"]],
                                 [(proc.pid, "ended")])
                self.assertEqual(proc.wait(10), -signal.SIGKILL)
                if how == "unshared":
                    self.assertEqual(result.returncode, 0, result.stdout)
                    self.assertTrue(bindable("tcp4", port))
                else:
                    # The kernel lets go of a ring's files a moment after
                    # its process has gone: the socket outlives its holder
                    # briefly, and is then gone.
                    for _ in range(100):
                        if bindable("tcp4", port):
                            break
                        time.sleep(0.05)
                    self.assertTrue(bindable("tcp4", port))


def bind_plain(port):
    """Whether a server can bind the port, with SO_REUSEADDR and without."""
    answers = []
    for reuse in (1, 0):
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, reuse)
            try:
                s.bind(("0.0.0.0", port))
                answers.append(True)
            except OSError:
                answers.append(False)
    return answers == [True, True]


class Lingering(CommandCase):
    def serve(self, port, prefix=()):
        """A plain server on the port with a client of ours connected."""
        proc = subprocess.Popen([*prefix, sys.executable, "-c", PLAIN_SERVER, str(port)],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdout.close()))
        self.assertEqual(proc.stdout.readline().strip(), "up")
        client = socket.create_connection(("127.0.0.1", port))
        self.addCleanup(client.close)
        self.assertEqual(proc.stdout.readline().strip(), "accepted")
        return proc

    def fin_timeout(self, seconds):
        path = "/proc/sys/net/ipv4/tcp_fin_timeout"
        with open(path) as f:
            old = f.read()
        with open(path, "w") as f:
            f.write(str(seconds))
        self.addCleanup(lambda: open(path, "w").write(old))

    def as_nobody(self, *args):
        return as_nobody(*args)

    def test_the_fixture_leaves_a_port_no_server_can_bind(self):
        port = self.free_port()
        proc = self.serve(port)
        proc.kill()
        proc.wait()
        self.assertFalse(bindable("tcp4", port))

    def test_the_interactive_run_says_no_process_holds_them(self):
        port = self.free_port()
        proc = self.serve(port)
        proc.kill()
        proc.wait()
        self.assertFalse(bindable("tcp4", port))
        result = subprocess.run([self.exe()], input=f"{port}\n\n".encode(), capture_output=True,
                                timeout=60)
        self.assertEqual(result.stdout.decode(),
                         PROMPT + "没有进程占用该端口，只有尚未关闭的连接（稍后自行消失）\n" + DONE)
        self.assertEqual(result.returncode, 1)

    def test_root_ends_them_and_the_port_is_bindable(self):
        port = self.free_port()
        proc = self.serve(port)
        result = self.freeport(port, "--json", "-w", "2")
        self.assertEqual(result.returncode, 0, result.stdout)
        report = json.loads(result.stdout)["ports"][0]
        self.assertTrue(report["free"])
        self.assertEqual([(o["pid"], o["result"]) for o in report["owners"]],
                         [(proc.pid, "ended")])
        self.assertTrue(bind_plain(port))

    def test_not_allowed_to_end_them_the_port_is_held_and_says_by_what(self):
        port = self.free_port()
        proc = self.serve(port, NOBODY)
        result = self.as_nobody(port, "--json", "-w", "0.5")
        self.assertEqual(result.returncode, 1, result.stdout)
        report = json.loads(result.stdout)["ports"][0]
        self.assertFalse(report["free"])
        owners = {o["pid"]: o for o in report["owners"]}
        self.assertEqual(owners[proc.pid]["result"], "ended")
        left = owners[None]
        self.assertEqual((left["result"], left["local"]), ("failed", f"127.0.0.1:{port}"))
        self.assertIn("lingering connections", left["error"])
        self.assertRegex(left["error"], r"within \d+ s; as root \(sudo\), freeport ends them")
        self.assertFalse(bindable("tcp4", port))
        # Root, asked again, ends them.
        again = self.freeport(port, "--json")
        self.assertEqual(again.returncode, 0, again.stdout)
        self.assertTrue(bind_plain(port))

    def test_they_are_waited_for_where_they_go_within_the_wait(self):
        # This network namespace's own setting: a closed connection whose
        # peer never answers goes after a second.
        self.fin_timeout(1)
        port = self.free_port()
        self.serve(port, NOBODY)
        result = self.as_nobody(port, "--json", "-w", "15")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertTrue(json.loads(result.stdout)["ports"][0]["free"])
        self.assertTrue(bind_plain(port))


if __name__ == "__main__":
    unittest.main()
