"""The command line's rules against real processes: an interrupt in the first
look, polite requests to every sharer, sockets in teardown, restarts and what
started them, the settle watch with every core busy, lists, and the
interactive run for an owner out of sight. The whole module runs as the first
process of a PID namespace of its own, in a session of its own (see
CMakeLists.txt): whatever freeport signals, it signals in here."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from harness import DONE, HOLDER, PROMPT, bindable, figure
from test_command import ENGLISH, CommandCase, alive

UNSEEN = "端口被占用，但看不到占用它的进程\n"
OUTSIDE = ["unshare", "--pid", "--fork", "--mount-proc"]

# Holds every descriptor it may, the listening socket last: a look through
# its descriptors takes a while.
CROWDED = textwrap.dedent("""\
    import os, resource, signal, socket, sys
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    null = os.open("/dev/null", os.O_RDONLY)
    for _ in range(min(hard, 1 << 20) - 64):
        try:
            os.dup(null)
        except OSError:
            break
    s = socket.socket()
    s.bind(("127.0.0.1", int(sys.argv[1])))
    s.listen()
    print("ready", flush=True)
    while True:
        signal.pause()
    """)

# Prefork: COUNT processes share one listener. Each, asked to end, says so
# and ends.
POLITE = textwrap.dedent("""\
    import os, signal, socket, sys
    port, count = int(sys.argv[1]), int(sys.argv[2])
    s = socket.socket()
    s.bind(("127.0.0.1", port))
    s.listen()
    def asked(*_):
        os.write(1, f"asked {os.getpid()}\\n".encode())
        os._exit(0)
    signal.signal(signal.SIGTERM, asked)
    # A signal that comes while a child is still in Python's after-fork
    # work is lost: each child says when it is past it.
    ready_r, ready_w = os.pipe()
    pids = [os.getpid()]
    for _ in range(count - 1):
        child = os.fork()
        if child == 0:
            pids = []
            os.write(ready_w, b"r")
            break
        pids.append(child)
    if pids:
        for _ in range(count - 1):
            os.read(ready_r, 1)
        print(" ".join(map(str, pids)), flush=True)
    while True:
        signal.pause()
    """)

# Asked to end, it forks a child that keeps the listener, and goes: the child
# is adopted by whatever adopts orphans here.
REFORK = textwrap.dedent("""\
    import os, signal, socket, sys
    s = socket.socket()
    s.bind(("127.0.0.1", int(sys.argv[1])))
    s.listen()
    def again(*_):
        if os.fork() == 0:
            print("child", os.getpid(), flush=True)
            while True:
                signal.pause()
        os._exit(0)
    signal.signal(signal.SIGTERM, again)
    print("ready", flush=True)
    while True:
        signal.pause()
    """)

# Ignores SIGTERM from the start; with a size, it touches that many
# megabytes first, which the kernel takes a while to tear down once it is
# killed.
DEAF = textwrap.dedent("""\
    import signal, socket, sys
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    ballast = bytearray(int(sys.argv[2]) << 20)
    for i in range(0, len(ballast), 4096):
        ballast[i] = 1
    s = socket.socket()
    s.bind(("127.0.0.1", int(sys.argv[1])))
    s.listen()
    print("ready", flush=True)
    while True:
        signal.pause()
    """)

# Starts the holder again whenever it ends, under the PID it had: the next
# PID this namespace hands out is set to it.
# Asked to end, says so and goes on holding.
STUBBORN = textwrap.dedent("""\
    import os, signal, socket, sys
    s = socket.socket()
    s.bind(("127.0.0.1", int(sys.argv[1])))
    s.listen()
    signal.signal(signal.SIGTERM, lambda *_: os.write(1, b"asked\\n"))
    print("ready", flush=True)
    while True:
        signal.pause()
    """)

# Starts freeport with its output in files, says its PID, and waits to be
# ended.
PARENT = textwrap.dedent("""\
    import signal, subprocess, sys
    out, err, *args = sys.argv[1:]
    with open(out, "wb") as o, open(err, "wb") as e:
        run = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=o, stderr=e)
    print(run.pid, flush=True)
    while True:
        signal.pause()
    """)

SAME_PID = textwrap.dedent("""\
    import os, subprocess, sys
    holder, port = sys.argv[1], sys.argv[2]
    last = None
    while True:
        if last is not None:
            with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                f.write(str(last - 1))
        child = subprocess.Popen([sys.executable, holder, "tcp4", port])
        print("pid", child.pid, flush=True)
        last = child.pid
        child.wait()
    """)


class Rules(CommandCase):
    def start(self, *args, **kwargs):
        proc = subprocess.Popen(list(args), stdout=subprocess.PIPE, text=True, **kwargs)

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdout.close()
        self.addCleanup(stop)
        return proc

    def busy(self):
        """A few busy loops per core, ended when the test is."""
        loops = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
                 for _ in range(3 * (os.cpu_count() or 1))]

        def stop():
            for loop in loops:
                loop.kill()
                loop.wait()
        self.addCleanup(stop)

    def owners(self, result):
        return json.loads(result.stdout)["ports"][0]["owners"]

    # The look goes through the holder's descriptors; freeport is stopped
    # there, interrupted, and let go on.
    def test_an_interrupt_during_the_first_look_signals_nothing(self):
        for _ in range(10):
            port = self.free_port()
            holder = self.start(sys.executable, "-c", CROWDED, str(port))
            self.assertEqual(holder.stdout.readline().strip(), "ready")
            run = subprocess.Popen([self.exe(), str(port), "--json"], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=ENGLISH)
            looking = f"/proc/{holder.pid}/"
            caught = False
            while not caught and run.poll() is None:
                try:
                    for fd in os.listdir(f"/proc/{run.pid}/fd"):
                        target = os.readlink(f"/proc/{run.pid}/fd/{fd}")
                        if target.startswith(looking) and target.endswith("/fd"):
                            os.kill(run.pid, signal.SIGSTOP)
                            caught = True
                            break
                except OSError:
                    pass
            if caught:
                run.send_signal(signal.SIGINT)
                run.send_signal(signal.SIGCONT)
            out, err = run.communicate(timeout=60)
            if not caught:
                continue
            self.assertEqual(run.returncode, 1, err)
            self.assertIn(b"interrupted", err)
            self.assertIsNone(holder.poll(), "the holder was signalled after the interrupt")
            owners = json.loads(out)["ports"][0]["owners"]
            self.assertEqual([(o["pid"], o["result"], o["error"]) for o in owners],
                             [(holder.pid, "failed", "interrupted before it was ended")])
            return
        self.fail("the first look was never caught going through the holder's descriptors")

    # A caller that gives up while freeport waits out a long grace: freeport
    # ends as if interrupted, and the holder is never forced.
    def test_a_run_whose_parent_ends_stops_as_if_interrupted(self):
        port = self.free_port()
        holder = self.start(sys.executable, "-c", STUBBORN, str(port))
        self.assertEqual(holder.stdout.readline().strip(), "ready")
        folder = tempfile.mkdtemp(prefix="freeport-abandoned-")
        self.addCleanup(shutil.rmtree, folder, True)
        out, err = os.path.join(folder, "out"), os.path.join(folder, "err")
        parent = self.start(sys.executable, "-c", PARENT, out, err, self.exe(), str(port),
                            "--json", "--end-with-parent", "-g", "3600", "-w", "3600",
                            env=ENGLISH)
        run = int(parent.stdout.readline())
        self.assertEqual(holder.stdout.readline().strip(), "asked")
        parent.kill()
        parent.wait()
        # Ours now, as the namespace's first process; a run that went on would
        # wait out the grace and force the holder.
        for _ in range(600):
            pid, status = os.waitpid(run, os.WNOHANG)
            if pid:
                break
            time.sleep(0.1)
        else:
            os.kill(run, signal.SIGKILL)
            os.waitpid(run, 0)
            self.fail("freeport went on after its parent ended")
        self.assertEqual(os.waitstatus_to_exitcode(status), 1)
        self.assertIsNone(holder.poll(), "the holder was forced after the parent ended")
        with open(err) as f:
            self.assertIn("interrupted", f.read())
        with open(out) as f:
            owners = json.load(f)["ports"][0]["owners"]
        self.assertEqual([(o["pid"], o["result"]) for o in owners], [(holder.pid, "failed")])
        self.assertIn("interrupted", owners[0]["error"])

    def test_graceful_asks_every_sharer_first(self):
        port = self.free_port()
        server = self.start(sys.executable, "-c", POLITE, str(port), "4")
        pids = [int(p) for p in server.stdout.readline().split()]
        self.assertEqual(len(pids), 4)
        result = self.freeport(port, "--json", "-g", "10")
        self.assertEqual(result.returncode, 0, result.stdout)
        asked = set()
        while len(asked) < len(pids):
            words = server.stdout.readline().split()
            if not words:
                break
            if words[0] == "asked":
                asked.add(int(words[1]))
        self.assertEqual(asked, set(pids), "a sharer was forced without being asked")
        self.assertEqual(sorted(o["pid"] for o in self.owners(result) if o["result"] == "ended"),
                         sorted(pids))

    def test_a_socket_in_teardown_is_its_ended_holders(self):
        runs = 0
        for args in (["-w", "0"], ["-g", "1", "-w", "1"]):
            for _ in range(15):
                port = self.free_port()
                holder = self.start(sys.executable, HOLDER, "tcp4", str(port))
                self.assertTrue(holder.stdout.readline().startswith("ready"))
                # A connection to it, so that its teardown has more to do.
                client = self.start(sys.executable, HOLDER, "client4", str(port))
                self.assertTrue(client.stdout.readline().startswith("ready"))
                result = self.freeport(port, "--json", "--tcp", *args)
                report = json.loads(result.stdout)["ports"][0]
                mine = [o for o in report["owners"] if o["pid"] != client.pid]
                self.assertTrue(all(o["pid"] == holder.pid for o in mine), mine)
                self.assertEqual(result.returncode, 0 if report["free"] else 1)
                if report["free"]:
                    self.assertTrue(bindable("tcp4", port))
                client.kill()
                runs += 1
        figure(f"command line: {runs} runs against a holder in teardown, no row without a holder")

    def test_what_restarted_a_holder_is_never_the_one_that_adopted_it(self):
        port = self.free_port()
        server = self.start(sys.executable, "-c", REFORK, str(port))
        self.assertEqual(server.stdout.readline().strip(), "ready")
        result = self.freeport(port, "--json", "-g", "3", "-w", "2")
        child = int(server.stdout.readline().split()[1])
        self.addCleanup(os.kill, child, signal.SIGKILL)
        self.assertEqual(result.returncode, 1, result.stdout)
        owners = self.owners(result)
        self.assertEqual([(o["pid"], o["result"]) for o in owners],
                         [(server.pid, "ended"), (child, "refused")])
        # Its parent now is this namespace's first process, which only adopted it.
        self.assertEqual(os.getpid(), 1)
        by = owners[1]["startedBy"]
        self.assertTrue(by is None or by["pid"] in (None, server.pid), by)
        self.assertTrue(alive(child))

    def test_a_restart_under_the_same_pid_is_a_holder_of_its_own(self):
        for _ in range(5):
            port = self.free_port()
            supervisor = self.start(sys.executable, "-c", SAME_PID, HOLDER, str(port))
            lines = [supervisor.stdout.readline().split() for _ in range(2)]
            first = next(int(w[1]) for w in lines if w[0] == "pid")
            result = self.freeport(port, "--json", "-w", "3")
            again = None
            while again is None:
                words = supervisor.stdout.readline().split()
                again = int(words[1]) if words and words[0] == "pid" else None
            if again != first:
                continue  # another process got the PID first
            self.assertEqual(result.returncode, 1, result)
            owners = self.owners(result)
            self.assertEqual([(o["pid"], o["result"]) for o in owners],
                             [(first, "ended"), (first, "refused")])
            self.assertTrue(owners[1]["error"].startswith("started after the first listing"))
            self.assertEqual(owners[1]["startedBy"]["pid"], supervisor.pid)
            return
        self.fail("the restarted holder never got its PID back")

    def test_restarts_are_caught_with_every_core_busy(self):
        self.busy()
        caught = 0
        for _ in range(3):
            for delay in ("0", "0.05", "0.3"):
                with self.subTest(delay=delay):
                    port = self.free_port()
                    loop = self.start("bash", "-c", f'while :; do "{sys.executable}" "{HOLDER}" '
                                      f'tcp4 {port}; sleep {delay}; done')
                    self.assertTrue(loop.stdout.readline().startswith("ready"))
                    # On a busy machine the server it starts again takes
                    # seconds to listen: the wait is long, the run ends when
                    # it does.
                    result = self.freeport(port, "--json", "-w", "30")
                    loop.kill()
                    loop.wait()
                    self.assertEqual(result.returncode, 1, result.stdout)
                    back = [o for o in self.owners(result) if o["result"] == "refused"]
                    self.assertTrue(back, result.stdout)
                    self.assertEqual(back[0]["startedBy"]["pid"], loop.pid)
                    caught += 1
                    # The holder it started again, ours to end: refused, it runs on.
                    os.kill(back[0]["pid"], signal.SIGKILL)
        figure(f"settle watch, every core busy: {caught} of 9 restarts after 0, 50 and 300 ms "
               f"caught")

    def test_a_parent_busy_with_other_children_does_not_stretch_the_run(self):
        port = self.free_port()
        parent = self.start("bash", "-c", f'"{sys.executable}" "{HOLDER}" tcp4 {port} & '
                            'while :; do sleep 0.05; done')
        self.assertTrue(parent.stdout.readline().startswith("ready"))
        result = self.freeport(port, "--json", "-w", "10")
        self.assertEqual(result.returncode, 0, result.stdout)
        # A watch of a fraction of a second, not the ten seconds' wait.
        self.assertLess(self.took, 5)
        figure(f"settle watch beside a parent looping on sleep 0.05: run took {self.took:.2f} s "
               f"of a 10 s wait")

    def test_a_list_shows_what_it_cannot_see_without_a_verdict(self):
        p, holders = self.hold({"t": ("tcp4", lambda p: p)})
        for args, status in ((["-n", str(p)], 1), (["--list"], 0)):
            with self.subTest(args=args):
                run = OUTSIDE + [self.exe(), *args]
                result = subprocess.run(run + ["--json"], capture_output=True, timeout=60,
                                        env=ENGLISH)
                self.assertEqual(result.returncode, status, result.stderr)
                port = next(q for q in json.loads(result.stdout)["ports"] if q["port"] == p)
                self.assertFalse(port["free"])
                owner = port["owners"][0]
                self.assertEqual((owner["pid"], owner["result"]), (None, "listed"))
                self.assertIn("another PID namespace", owner["error"])
                text = subprocess.run(run, capture_output=True, timeout=60, env=ENGLISH)
                lines = text.stdout.decode().splitlines()
                self.assertIn(f"{p}: in use", lines)
                row = next(line for line in lines if line.startswith(f"{p}/TCP"))
                self.assertTrue(row.startswith(f"{p}/TCP 127.0.0.1:{p}  owner not visible (held "
                                               "outside freeport's view"), row)
                self.assertNotIn("still in use", text.stdout.decode())
                self.assertNotIn("failed", row)
        self.assertTrue(holders["t"].alive())

    def test_the_interactive_run_says_when_it_cannot_see_the_owner(self):
        p, holders = self.hold({"t": ("tcp4", lambda p: p), "u": ("udp4", lambda p: p + 1)})
        for port in (p, p + 1):
            with self.subTest(port=port):
                result = subprocess.run(OUTSIDE + [self.exe()], input=f"{port}\n\n".encode(),
                                        capture_output=True, timeout=60)
                self.assertEqual(result.stdout.decode(), PROMPT + UNSEEN + DONE)
                self.assertEqual(result.returncode, 1)
        self.assertTrue(all(h.alive() for h in holders.values()))

    # Parallel scripts and test workers each free the same port first: both
    # runs of a pair start at once against one listener, and each must say
    # what is so. Fifty pairs at once, so that some pairs meet mid-run. Then
    # again with each port's turn taken by a squatter for longer than the
    # wait: the runs go on without it, at the same moment, and still tell
    # the truth.
    def test_runs_that_overlap_on_one_port_both_tell_the_truth(self):
        for squatted in (False, True):
            with self.subTest(squatted=squatted):
                self.overlapping_pairs(squatted)

    def overlapping_pairs(self, squatted):
        pairs, squatters = [], []
        for _ in range(50):
            port, held = self.hold({"h": ("tcp4", lambda p: p)})
            pairs.append((port, held["h"]))
            if squatted:
                squatter = socket.socket(socket.AF_UNIX)
                self.addCleanup(squatter.close)
                squatter.bind(f"\0freeport-port-{port}")
                squatters.append(squatter)
        wait = ["-w", "1"] if squatted else []
        runs = []
        for port, _ in pairs:
            runs.append([subprocess.Popen([self.exe(), str(port), "--json", *wait],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                          stdin=subprocess.DEVNULL, env=ENGLISH)
                         for _ in range(2)])
        # Every row names the listener's holder, ended (or, where the other
        # run ended it first, gone by itself): no row of a socket nobody
        # holds, nor of an owner out of sight.
        true_rows = {"ended", "exited"} if squatted else {"ended"}
        untrue = []
        for (port, holder), both in zip(pairs, runs):
            for run in both:
                out, err = run.communicate(timeout=120)
                report = json.loads(out)["ports"][0]
                rows = [(o["pid"], o["result"]) for o in report["owners"]]
                if (run.returncode, report["free"], err) != (0, True, b"") or \
                        any(pid != holder.proc.pid or result not in true_rows
                            for pid, result in rows):
                    untrue.append((port, run.returncode, report, err.decode()))
            self.assertEqual(holder.died_of(), signal.SIGKILL)
            self.assertTrue(bindable("tcp4", port) and bindable("udp4", port))
        self.assertEqual(untrue, [])
        for squatter in squatters:
            squatter.close()

    # With a grace as long as the wait or longer, or no wait at all, the
    # report says what became of the holder by the time it is written: ended
    # means gone, and nothing is signalled once freeport has exited.
    def test_a_grace_no_shorter_than_the_wait_reports_what_the_force_did(self):
        untrue = []
        for args in (["-g", "1", "-w", "1"], ["-g", "3", "-w", "2"], ["-w", "0"]):
            for megabytes in (0, 0, 400):
                port = self.free_port()
                holder = self.start(sys.executable, "-c", DEAF, str(port), str(megabytes))
                self.assertEqual(holder.stdout.readline(), "ready\n")
                result = self.freeport(port, "--json", *args)
                gone = not alive(holder.pid)
                [owner] = self.owners(result)
                said = (owner["pid"], owner["result"], owner["error"])
                if said != (holder.pid, "ended", None) or not gone or result.returncode != 0:
                    untrue.append((args, megabytes, said, gone, result.returncode))
                if not gone:
                    # What the report says stays so: no signal comes later.
                    time.sleep(0.5)
                    self.assertTrue(alive(holder.pid), (args, said))
        self.assertEqual(untrue, [])


if __name__ == "__main__":
    unittest.main()
