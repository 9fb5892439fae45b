"""The command line's Linux system (src/command/system_linux.cpp) against real
sockets and processes, through its test driver (system_probe.cpp). The whole
module runs as the first process of a PID namespace of its own, in a session
of its own (see CMakeLists.txt): the processes it ends, and the PIDs it hands
out again, are all in here."""

import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from harness import runnable_by_anyone

PROBE = os.environ.get("SYSTEM_PROBE", "")
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

# Holds one TCP socket on 127.0.0.1:PORT in COUNT processes: the first binds
# it, the others are forked and share it. With "reuseport", each of COUNT
# processes binds a socket of its own to the port. Prints the PIDs.
SHARERS = textwrap.dedent("""\
    import os, signal, socket, sys
    how, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    def bound():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if how == "reuseport":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind(("127.0.0.1", port))
        s.listen()
        return s
    held = bound()
    pids = [os.getpid()]
    for _ in range(count - 1):
        child = os.fork()
        if child == 0:
            if how == "reuseport":
                held.close()
                held = bound()
            pids = []
            break
        pids.append(child)
    if pids:
        if how == "reuseport":
            __import__("time").sleep(0.2)  # the children's own binds
        print(" ".join(map(str, pids)), flush=True)
    while True:
        signal.pause()
    """)

# Binds KIND (tcp4, tcp6, udp4, udp6) on PORT of loopback, prints "ready".
HOLD = textwrap.dedent("""\
    import signal, socket, sys
    kinds = {"tcp4": (socket.AF_INET, socket.SOCK_STREAM, "127.0.0.1"),
             "tcp6": (socket.AF_INET6, socket.SOCK_STREAM, "::1"),
             "udp4": (socket.AF_INET, socket.SOCK_DGRAM, "127.0.0.1"),
             "udp6": (socket.AF_INET6, socket.SOCK_DGRAM, "::1")}
    family, type_, host = kinds[sys.argv[1]]
    s = socket.socket(family, type_)
    s.bind((host, int(sys.argv[2])))
    if type_ == socket.SOCK_STREAM:
        s.listen()
    print("ready", flush=True)
    while True:
        signal.pause()
    """)


def reap():
    """The first process of a namespace inherits every orphan: reap them."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def free_port():
    for _ in range(200):
        p = random.randrange(2000, 30000)
        ok = True
        for family, type_, host in ((socket.AF_INET, socket.SOCK_STREAM, "127.0.0.1"),
                                    (socket.AF_INET6, socket.SOCK_STREAM, "::1"),
                                    (socket.AF_INET, socket.SOCK_DGRAM, "127.0.0.1"),
                                    (socket.AF_INET6, socket.SOCK_DGRAM, "::1")):
            with socket.socket(family, type_) as s:
                try:
                    s.bind((host, p))
                except OSError:
                    ok = False
        if ok:
            return p
    raise RuntimeError("no free port")


def started_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])



# A parent with a child (which has one of its own) from its main thread and,
# a clock tick later, one from another thread that lives on; each ends when
# the parent's input does.
CHILDREN = r"""
import subprocess, sys, threading, time
first = subprocess.Popen([sys.executable, "-c",
    "import subprocess, sys\n"
    "g = subprocess.Popen(['sleep', '1000'])\n"
    "print(g.pid, flush=True)\n"
    "sys.stdin.read()\n"
    "g.kill()\n"
    "g.wait()\n"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
grandchild = int(first.stdout.readline())
time.sleep(0.05)
started, done = [], threading.Event()
def other():
    started.append(subprocess.Popen(["sleep", "1000"]))
    done.wait()
thread = threading.Thread(target=other)
thread.start()
while not started:
    time.sleep(0.01)
second = started[0]
print(first.pid, second.pid, grandchild, sep="\n", flush=True)
sys.stdin.read()
second.kill()
second.wait()
first.stdin.close()
first.wait()
done.set()
thread.join()
"""

class Driver:
    """system_probe answering requests one line at a time."""

    def __init__(self, prefix=()):
        # Another user runs a copy it can reach: the build may be private.
        exe = runnable_by_anyone(PROBE) if prefix else PROBE
        self.proc = subprocess.Popen([*prefix, exe], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.pending = b""

    def line(self):
        # Read here, not through a buffer that select cannot see into; a
        # driver that hangs fails the test instead of stalling it.
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            ready, _, _ = select.select([fd], [], [], 120)
            if not ready:
                raise AssertionError("the driver did not answer")
            chunk = os.read(fd, 65536)
            if not chunk:
                raise AssertionError("the driver ended")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def send(self, request):
        self.proc.stdin.write(request + "\n")
        self.proc.stdin.flush()

    def ask(self, request):
        self.send(request)
        return self.line()

    def look(self, ports, protocols="both", how="complete"):
        return parse_look(self, f"look {ports} {protocols} {how}")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(60)
        self.proc.stdout.close()


def parse_look(driver, request):
    driver.send(request)
    sockets = []
    while (line := driver.line()) != "end":
        if not line.startswith("socket "):
            raise AssertionError(line)
        _, port, proto, local, key, unseen, *holders = line.split(" ")
        pids = [int(p) for p in holders[0].split(",")] if holders and holders[0] else []
        sockets.append(dict(port=int(port), proto=proto, local=local, key=int(key),
                            unseen=unseen, holders=pids))
    return sockets


def look_once(ports, prefix=(), protocols="both", how="complete"):
    out = subprocess.run([*prefix, PROBE, "look", str(ports), protocols, how],
                         capture_output=True, text=True, timeout=120)
    lines = out.stdout.splitlines()
    assert lines and lines[-1] == "end", out
    return [dict(zip(("port", "proto", "local", "key", "unseen", "holders"),
                     l.split(" ")[1:])) for l in lines[:-1]]


class SystemCase(unittest.TestCase):
    def setUp(self):
        self.procs = []
        self.driver = Driver()

    def tearDown(self):
        self.driver.close()
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()
            if p.stdout:
                p.stdout.close()
        reap()

    def start(self, argv, prefix=()):
        p = subprocess.Popen([*prefix, *argv], stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def hold(self, kind, port, prefix=()):
        p = self.start([sys.executable, "-c", HOLD, kind, str(port)], prefix)
        self.assertEqual(p.stdout.readline().strip(), "ready")
        return p

    def sharers(self, how, port, count):
        p = self.start([sys.executable, "-c", SHARERS, how, str(port), str(count)])
        pids = [int(x) for x in p.stdout.readline().split()]
        self.assertEqual(len(pids), count)
        self.addCleanup(self.kill_all, pids)
        return pids

    def kill_all(self, pids):
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        reap()


class Holders(SystemCase):
    def test_every_forked_sharer_in_one_complete_look(self):
        port = free_port()
        pids = self.sharers("fork", port, 6)
        sockets = self.driver.look(port, "tcp")
        self.assertEqual(len(sockets), 1, sockets)
        self.assertEqual(sockets[0]["holders"], sorted(pids))
        self.assertEqual(sockets[0]["local"], f"127.0.0.1:{port}")
        # A look that may stop at the first holder names one of them.
        first = self.driver.look(port, "tcp", "any")
        self.assertEqual(len(first), 1, first)
        self.assertTrue(first[0]["holders"] and set(first[0]["holders"]) <= set(pids), first)

    def test_reuseport_group_each_socket_its_holder(self):
        port = free_port()
        pids = self.sharers("reuseport", port, 4)
        for how in ("complete", "any"):
            with self.subTest(how=how):
                sockets = self.driver.look(port, "tcp", how)
                self.assertEqual(len(sockets), 4, sockets)
                self.assertEqual(len({s["key"] for s in sockets}), 4)
                self.assertEqual(sorted(p for s in sockets for p in s["holders"]), sorted(pids))

    def test_only_the_ports_and_protocols_asked(self):
        # Several runs of ports in one filter: sockets on ports not asked,
        # and of the protocol not asked, stay out.
        base = free_port()
        while not all(self.port_free(base + i) for i in range(1, 7)):
            base = free_port()
        layout = {base: "udp4", base + 1: "tcp4", base + 3: "tcp6", base + 5: "udp6",
                  base + 6: "tcp4"}
        holders = {port: self.hold(kind, port).pid for port, kind in layout.items()}
        ask = f"{base},{base + 2}-{base + 3},{base + 5}"
        cases = [("both", {base, base + 3, base + 5}), ("tcp", {base + 3}),
                 ("udp", {base, base + 5})]
        for protocols, ports in cases:
            with self.subTest(protocols=protocols):
                sockets = self.driver.look(ask, protocols)
                self.assertEqual({s["port"] for s in sockets}, ports, sockets)
                for s in sockets:
                    self.assertEqual(s["holders"], [holders[s["port"]]])
        locals_ = {s["port"]: s["local"] for s in self.driver.look(ask)}
        self.assertEqual(locals_[base + 3], f"[::1]:{base + 3}")
        self.assertEqual(self.driver.ask(f"held {base + 1} udp"), "held no")
        self.assertEqual(self.driver.ask(f"held {base + 1} tcp"), "held yes")

    def port_free(self, port):
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False

    def test_holder_main_thread_ended(self):
        # The thread holder of the truth tests ends its main thread.
        holder = os.environ.get("THREAD_HOLDER")
        if not holder:
            self.skipTest("no thread holder built")
        port = free_port()
        p = self.start([holder, str(port)])
        self.assertEqual(p.stdout.readline().strip(), "ready")
        for how in ("complete", "any"):
            sockets = self.driver.look(port, "tcp", how)
            self.assertEqual([s["holders"] for s in sockets], [[p.pid]])


class Unseen(SystemCase):
    def test_why_a_holder_is_not_named(self):
        port = free_port()
        # (who holds it, who looks, what the look says)
        cases = [
            ("outside", "root in a PID namespace of its own",
             (), ["unshare", "--pid", "--fork", "--mount-proc"], "Outside"),
            ("root", "nobody", (), NOBODY, "NotAllowed"),
            ("nobody", "root without CAP_SYS_PTRACE", NOBODY,
             ["setpriv", "--inh-caps=-sys_ptrace", "--bounding-set=-sys_ptrace"],
             "NotAllowedAsRoot"),
        ]
        for holder, looker, hold_prefix, look_prefix, expected in cases:
            with self.subTest(holder=holder, looker=looker):
                port = free_port()
                h = self.hold("tcp4", port, hold_prefix)
                sockets = look_once(port, look_prefix, "tcp")
                self.assertEqual([(s["unseen"], s.get("holders", "")) for s in sockets],
                                 [(expected, "")])
                # Seen from here, the same socket has its holder.
                self.assertEqual([s["holders"] for s in self.driver.look(port, "tcp")],
                                 [[h.pid]])
                h.kill()
                h.wait()

    def test_another_namespaces_proc_is_refused(self):
        # A PID namespace of its own without its own /proc.
        out = subprocess.run(["unshare", "--pid", "--fork", PROBE, "look", "80", "tcp",
                              "complete"], capture_output=True, text=True, timeout=60)
        self.assertRegex(out.stdout, r"^failed /proc belongs to another PID namespace")


def openat_of_fd_folders(trace):
    with open(trace) as f:
        return [l for l in f if re.search(r'openat\(.*"(/proc/)?\d+/(fd|task)', l)]


class TimeWait(SystemCase):
    def test_only_time_wait_left_is_free_without_a_scan(self):
        port = free_port()
        server = socket.socket()
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", port))
        server.listen()
        client = socket.create_connection(("127.0.0.1", port))
        accepted, _ = server.accept()
        # The side that closes first keeps the TIME_WAIT: here the port's.
        accepted.close()
        client.recv(1)
        client.close()
        server.close()
        with open("/proc/net/tcp") as f:
            rows = [l.split() for l in f.readlines()[1:]]
        self.assertIn(("%04X" % port, "06"),
                      {(r[1].split(":")[1], r[3]) for r in rows})
        live = free_port()
        self.hold("tcp4", live)
        with tempfile.TemporaryDirectory() as tmp:
            counts = {}
            for name, ask in (("time_wait", port), ("live", live)):
                trace = os.path.join(tmp, name)
                out = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat", "-o", trace,
                                      PROBE, "look", str(ask), "both", "complete"],
                                     capture_output=True, text=True, timeout=120)
                counts[name] = (out.stdout.count("socket "), len(openat_of_fd_folders(trace)))
        self.assertEqual(counts["time_wait"], (0, 0))
        # The count is no blind one: a live socket costs a pass.
        self.assertEqual(counts["live"][0], 1)
        self.assertGreater(counts["live"][1], 0)
        self.assertEqual(self.driver.ask(f"held {port} both"), "held no")


class Handles(SystemCase):
    def test_reused_pid_is_not_opened(self):
        port = free_port()
        victim = self.hold("tcp4", port)
        [socket_] = self.driver.look(port, "tcp")
        self.assertEqual(socket_["holders"], [victim.pid])
        seen = self.driver.ask(f"inspect {victim.pid}").split()
        started = int(seen[seen.index("started") + 1])
        victim.kill()
        victim.wait()
        # Start times count clock ticks: let a few pass, then hand the PID out again.
        time.sleep(0.05)
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(victim.pid - 1))
        successor = self.start(["sleep", "1000"])
        self.assertEqual(successor.pid, victim.pid)
        self.assertNotEqual(started_of(successor.pid), started)
        self.assertEqual(self.driver.ask(f"open {victim.pid} {started}"), "none")
        # Its own start time opens it: the refusal was the start time's.
        self.assertRegex(self.driver.ask(f"open {successor.pid} {started_of(successor.pid)}"),
                         r"^opened \d+$")
        self.assertIsNone(successor.poll())

    def test_signal_then_gone(self):
        p = self.start(["sleep", "1000"])
        index = self.driver.ask(f"open {p.pid} {started_of(p.pid)}").split()[1]
        self.assertEqual(self.driver.ask(f"exited {index}"), "exited no")
        self.assertEqual(self.driver.ask(f"signal {index} term"), "ok")
        p.wait()
        self.assertEqual(p.returncode, -signal.SIGTERM)
        self.assertEqual(self.driver.ask(f"exited {index}"), "exited yes")
        self.assertEqual(self.driver.ask(f"signal {index} force"), "gone")

    def test_signal_refused_is_the_systems_words(self):
        p = self.start(["sleep", "1000"])
        d = Driver(NOBODY)
        try:
            index = d.ask(f"open {p.pid} {started_of(p.pid)}").split()[1]
            self.assertEqual(d.ask(f"signal {index} force"), "error Operation not permitted")
        finally:
            d.close()
        self.assertIsNone(p.poll())

    def test_await_wakes_when_the_holder_dies(self):
        p = self.start(["sleep", "1000"])
        q = self.start(["sleep", "1000"])
        a = self.driver.ask(f"open {p.pid} {started_of(p.pid)}").split()[1]
        b = self.driver.ask(f"open {q.pid} {started_of(q.pid)}").split()[1]
        # An hour: only the holders' end can bring the answer in time.
        self.driver.send(f"await 3600000 {a} {b}")
        self.wait_asleep(self.driver.proc.pid)
        p.kill()
        self.wait_asleep(self.driver.proc.pid)  # one left: asleep again
        q.kill()
        self.assertEqual(self.driver.line(), "await true")
        self.assertEqual(self.driver.ask(f"exited {a}"), "exited yes")

    def test_interrupt_cuts_a_wait_short(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            for request in ("await 3600000 {index}", "sleep 3600000"):
                with self.subTest(signal=sig.name, request=request.split()[0]):
                    p = self.start(["sleep", "1000"])
                    d = Driver()
                    try:
                        index = d.ask(f"open {p.pid} {started_of(p.pid)}").split()[1]
                        d.send(request.format(index=index))
                        self.wait_asleep(d.proc.pid)
                        os.kill(d.proc.pid, sig)
                        self.assertEqual(d.line(), request.split()[0] + " false")
                        # Cut short, not ended: it answers on, and stays cut short.
                        self.assertEqual(d.ask("sleep 3600000"), "sleep false")
                    finally:
                        d.close()
                    self.assertIsNone(p.poll())

    def test_an_interrupt_before_the_wait_is_not_lost(self):
        p = self.start(["sleep", "1000"])
        d = Driver()
        try:
            index = d.ask(f"open {p.pid} {started_of(p.pid)}").split()[1]
            os.kill(d.proc.pid, signal.SIGINT)
            self.assertEqual(d.ask(f"await 3600000 {index}"), "await false")
        finally:
            d.close()

    def wait_asleep(self, pid):
        """Until the driver sleeps in ppoll (x86-64: 271; arm64: 73)."""
        number = {"x86_64": "271", "aarch64": "73"}.get(os.uname().machine)
        for _ in range(2000):
            with open(f"/proc/{pid}/syscall") as f:
                if f.read().split()[0] == number:
                    return
            time.sleep(0.005)
        raise AssertionError("the driver never slept")


class Processes(SystemCase):
    def test_inspect(self):
        p = self.start(["sleep", "1000"])
        answer = self.driver.ask(f"inspect {p.pid}").split()
        fields = dict(zip(answer[::2], answer[1::2]))
        self.assertEqual(fields["exists"], "1")
        self.assertEqual(fields["name"], "sleep")
        self.assertEqual(fields["parent"], str(os.getpid()))
        self.assertEqual(int(fields["started"]), started_of(p.pid))
        self.assertEqual(os.path.basename(fields["path"]), "sleep")
        p.kill()
        p.wait()
        self.assertTrue(self.driver.ask(f"inspect {p.pid}").startswith("exists 0 name -"))

    # One process, one name, whatever look finds it: running or dying, by
    # whatever link it was started (python3 runs python3.11).
    def test_a_process_has_one_name_running_and_dying(self):
        folder = tempfile.mkdtemp(prefix="freeport-names-")
        self.addCleanup(shutil.rmtree, folder)
        sleep = shutil.which("sleep")
        for link, running, dying in (("napper", "napper", "napper"),
                                     ("a-sleeper-named-at-length", "a-sleeper-named-at-length",
                                      "a-sleeper-named")):
            with self.subTest(link=link):
                path = os.path.join(folder, link)
                os.symlink(sleep, path)
                p = self.start([path, "1000"])
                while True:
                    with open(f"/proc/{p.pid}/stat") as f:
                        if f"({running[:15]})" in f.read():
                            break
                    time.sleep(0.01)
                answer = self.driver.ask(f"inspect {p.pid}").split()
                self.assertEqual(dict(zip(answer[::2], answer[1::2]))["name"], running)
                p.kill()
                while True:
                    with open(f"/proc/{p.pid}/stat") as f:
                        if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                            break
                    time.sleep(0.01)
                answer = self.driver.ask(f"inspect {p.pid}").split()
                self.assertEqual(dict(zip(answer[::2], answer[1::2]))["name"], dying)
                p.wait()

    # A parent's children, each with its start, whichever of its threads
    # started them, and none of theirs; those before a start left out.
    def test_a_parents_children_from_every_thread_and_no_grandchild(self):
        parent = subprocess.Popen([sys.executable, "-c", CHILDREN], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.procs.append(parent)
        first, second, grandchild = (int(parent.stdout.readline()) for _ in range(3))
        answer = self.driver.ask(f"children {parent.pid} 0").split()
        self.assertEqual(answer[0], "children")
        seen = {int(p): (int(up), int(born)) for p, up, born in
                (entry.split(":") for entry in answer[1:])}
        self.assertEqual(seen, {first: (parent.pid, started_of(first)),
                                second: (parent.pid, started_of(second))})
        self.assertGreater(started_of(second), started_of(first))
        later = self.driver.ask(f"children {parent.pid} {started_of(second)}").split()
        self.assertEqual(later, ["children", f"{second}:{parent.pid}:{started_of(second)}"])
        self.assertEqual(self.driver.ask(f"children {first} 0"),
                         f"children {grandchild}:{first}:{started_of(grandchild)}")
        parent.stdin.close()
        self.assertEqual(parent.wait(60), 0)
        self.assertEqual(self.driver.ask(f"children {parent.pid} 0"), "children")

    def test_a_zombie_has_ended(self):
        p = self.start(["true"])
        while True:
            with open(f"/proc/{p.pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    break
            time.sleep(0.01)
        self.assertTrue(self.driver.ask(f"inspect {p.pid}").startswith("exists 0 name true"))
        self.assertEqual(self.driver.ask(f"open {p.pid} {started_of(p.pid)}"), "none")


class Turns(SystemCase):
    """Runs on one port take turns through an abstract socket name per port."""

    def other(self):
        driver = Driver()

        def stop():
            if driver.proc.poll() is None:
                driver.proc.kill()
            driver.proc.wait()
            driver.proc.stdin.close()
            driver.proc.stdout.close()
        self.addCleanup(stop)
        return driver

    def test_a_turn_is_waited_for_within_its_deadline_and_freed_however_its_run_ends(self):
        p = random.randrange(40000, 50000)
        first, second = self.driver, self.other()
        self.assertEqual(first.ask(f"turn 5000 {p + 1} {p + 2}"), "turn taken")
        # One of its ports is enough to wait on, and the wait is bounded.
        self.assertEqual(second.ask(f"turn 300 {p} {p + 2}"), "turn not taken")
        # A waiter wakes once the turn is released.
        second.send(f"turn 60000 {p + 2}")
        time.sleep(0.2)
        self.assertEqual(first.ask("release"), "released")
        self.assertEqual(second.line(), "turn taken")
        # A run killed holding its turn leaves it to the next.
        killed = self.other()
        self.assertEqual(killed.ask(f"turn 5000 {p + 3}"), "turn taken")
        killed.proc.kill()
        killed.proc.wait()
        self.assertEqual(first.ask(f"turn 5000 {p + 3}"), "turn taken")

    def test_a_squatted_name_holds_a_run_only_for_its_wait_or_until_an_interrupt(self):
        p = random.randrange(40000, 50000)
        # Root's own listener on the name is a run's: waited for, within the
        # deadline, until it goes or an interrupt comes.
        squatter = socket.socket(socket.AF_UNIX)
        self.addCleanup(squatter.close)
        squatter.bind(f"\0freeport-port-{p}")
        squatter.listen()
        self.assertEqual(self.driver.ask(f"turn 200 {p}"), "turn not taken")
        self.driver.send(f"turn 60000 {p}")
        time.sleep(0.2)
        squatter.close()
        self.assertEqual(self.driver.line(), "turn taken")
        self.assertEqual(self.driver.ask("release"), "released")
        again = socket.socket(socket.AF_UNIX)
        self.addCleanup(again.close)
        again.bind(f"\0freeport-port-{p}")
        again.listen()
        waiting = self.other()
        waiting.send(f"turn 60000 {p}")
        time.sleep(0.2)
        waiting.proc.send_signal(signal.SIGINT)
        self.assertEqual(waiting.line(), "turn not taken")

    # Any user may bind a port's name: one that is not a run's (another
    # user's listener, or a name bound and never listening) must not hold
    # root's run back for its wait.
    def test_a_name_no_run_of_ours_holds_keeps_no_one_waiting(self):
        squat = ("import socket, sys, signal\n"
                 "s = socket.socket(socket.AF_UNIX)\n"
                 "s.bind('\\0freeport-port-' + sys.argv[1])\n"
                 "if sys.argv[2] == 'listen':\n"
                 "    s.listen()\n"
                 "print('ready', flush=True)\n"
                 "signal.pause()\n")
        for prefix, how in ((NOBODY, "listen"), (NOBODY, "bind"), ((), "bind")):
            with self.subTest(prefix=prefix, how=how):
                p = random.randrange(40000, 50000)
                squatter = subprocess.Popen([*prefix, sys.executable, "-c", squat, str(p), how],
                                            stdout=subprocess.PIPE, text=True)
                self.addCleanup(lambda s=squatter: (s.kill(), s.wait(), s.stdout.close()))
                self.assertEqual(squatter.stdout.readline(), "ready\n")
                # Far less than the minute it may wait: it did not wait it.
                began = time.monotonic()
                self.assertEqual(self.driver.ask(f"turn 60000 {p}"), "turn taken")
                self.assertLess(time.monotonic() - began, 30)
                self.assertEqual(self.driver.ask("release"), "released")


class Probe(SystemCase):
    def test_binding_says(self):
        tcp, udp = free_port(), free_port()
        self.hold("tcp6", tcp)
        self.hold("udp4", udp)
        low = next((p for p in range(900, 1000) if self.free_everywhere(p)), None)
        cases = [((), f"{tcp} tcp", "InUse"), ((), f"{udp} udp", "InUse"),
                 ((), f"{tcp} udp", "Free"), ((), f"{udp} tcp", "Free"),
                 ((), f"{low} tcp", "Free"),
                 # Not ours to bind: no telling whether it is in use.
                 (NOBODY, f"{low} tcp", "Unknown"), (NOBODY, f"{tcp} tcp", "InUse")]
        for prefix, ask, expected in cases:
            with self.subTest(prefix=prefix, ask=ask):
                out = subprocess.run([*prefix, PROBE, "probe", *ask.split()],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(out.stdout.strip(), "probe " + expected)

    def free_everywhere(self, port):
        try:
            for family, host in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
                with socket.socket(family) as s:
                    s.bind((host, port))
            return True
        except OSError:
            return False


if __name__ == "__main__":
    unittest.main()
