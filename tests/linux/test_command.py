"""freeport PORT... from scripts: real sockets, real processes, the real tools.
The whole module runs as the first process of a PID namespace of its own, in
a session of its own (see CMakeLists.txt): whatever the tools signal, they
signal in here."""

import contextlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from harness import HOLDER, PROMPT, Case, Holder, alive, bindable, figure, runnable_by_anyone

# The reports' language follows the user's: English for these tests.
ENGLISH = dict(os.environ, LC_ALL="C.UTF-8")

SHARED = textwrap.dedent("""\
    import os, signal, socket, sys
    kind, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", port))
    s.listen()
    pids = [os.getpid()]
    for _ in range(count - 1):
        child = os.fork()
        if child == 0:
            pids = []
            break
        pids.append(child)
    if pids:
        print(" ".join(map(str, pids)), flush=True)
    if kind == "deaf":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if kind == "parent":
        # A child that does not hold the port: only --tree ends it.
        kid = __import__("subprocess").Popen(["sleep", "1000"], close_fds=True)
        print(kid.pid, flush=True)
    while True:
        signal.pause()
    """)

# A service that hands over to its successor when asked to stop, as a
# supervised server restarting does: the successor binds beside it
# (SO_REUSEPORT) before it goes.
SERVICE = textwrap.dedent("""\
    import os, signal, socket, subprocess, sys
    port = int(sys.argv[1])
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("127.0.0.1", port))
    s.listen()
    def hand_over(*_):
        nxt = subprocess.Popen([sys.executable, "-c", CODE, str(port), "last"],
                               stdout=subprocess.PIPE, start_new_session=True)
        print(nxt.pid, flush=True)
        nxt.stdout.readline()
        os._exit(0)
    if sys.argv[2:] != ["last"]:
        signal.signal(signal.SIGTERM, hand_over)
    print("up", flush=True)
    while True:
        signal.pause()
    """)


def reap():
    """Zombies of ours are reaped; the first process of a namespace gets them all."""
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


class CommandCase(Case):
    def freeport(self, *args, env=None):
        # The report's language follows the user's: English here.
        env = env or ENGLISH
        start = time.monotonic()
        result = subprocess.run([self.exe(), *map(str, args)], capture_output=True, timeout=120,
                                stdin=subprocess.DEVNULL, env=env)
        self.took = time.monotonic() - start
        return result

    def exe(self):
        from harness import FREEPORT
        return FREEPORT

    def shared(self, kind, port, count):
        proc = subprocess.Popen([sys.executable, "-c", SHARED, kind, str(port), str(count)],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdout.close()))
        pids = [int(p) for p in proc.stdout.readline().split()]
        return proc, pids

    def tearDown(self):
        super().tearDown()
        reap()


class CommandLine(CommandCase):
    def test_two_ports_and_a_range_in_one_call(self):
        p, holders = self.hold({"a": ("tcp4", lambda p: p), "b": ("udp6", lambda p: p + 1000),
                                "r0": ("tcp6", lambda p: p + 2000),
                                "r1": ("udp4", lambda p: p + 2001),
                                "r2": ("tcp4", lambda p: p + 2002)})
        result = self.freeport(p, f":{p + 1000}", f"{p + 2000}-{p + 2002}")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(result.stderr, b"")
        for h in holders.values():
            self.assertEqual(h.died_of(), signal.SIGKILL)
        # Free when freeport returns, not some time later.
        self.assertTrue(bindable("tcp4", p) and bindable("udp6", p + 1000))
        out = result.stdout.decode()
        for port in (p, p + 1000, p + 2000, p + 2001, p + 2002):
            self.assertIn(f"{port}: free", out)
        self.assertNotIn(PROMPT, out)

    def test_every_process_sharing_a_socket_is_ended(self):
        for count in (2, 6):  # a parent and its forked child; six of them
            with self.subTest(count=count):
                port = self.free_port()
                proc, pids = self.shared("plain", port, count)
                result = self.freeport(port, "--json")
                self.assertEqual(result.returncode, 0, result.stderr)
                report = json.loads(result.stdout)
                self.assertTrue(report["ports"][0]["free"])
                ended = sorted(o["pid"] for o in report["ports"][0]["owners"]
                               if o["result"] == "ended")
                self.assertEqual(ended, sorted(pids))
                self.assertTrue(bindable("tcp4", port))
                for pid in pids:
                    self.assertFalse(alive(pid), f"{pid} still runs")
                figure(f"command line: {count} processes sharing one socket all ended, "
                       f"port free on return after {self.took:.2f} s")

    def test_a_restarted_service_is_reported_not_fought(self):
        port = self.free_port()
        code = SERVICE.replace("CODE", repr(SERVICE))
        service = subprocess.Popen([sys.executable, "-c", code, str(port)],
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (service.kill(), service.wait(), service.stdout.close()))
        self.assertEqual(service.stdout.readline().strip(), "up")
        result = self.freeport(port, "--json", "--graceful", "3", "--wait", "5")
        successor = int(service.stdout.readline())
        self.addCleanup(os.kill, successor, signal.SIGKILL)
        self.assertEqual(result.returncode, 1, result.stdout)
        owners = json.loads(result.stdout)["ports"][0]["owners"]
        self.assertEqual([(o["pid"], o["result"]) for o in owners],
                         [(service.pid, "ended"), (successor, "refused")])
        self.assertIsNone(owners[0]["error"])
        self.assertTrue(owners[1]["error"].startswith("started after the first listing"))
        self.assertTrue(alive(successor), "the successor was fought")
        # Nothing was left that freeport could do: the wait ended early.
        self.assertLess(self.took, 3)

    def test_a_hostile_executable_name_stays_one_printable_line(self):
        # The name comes from the owner's file name: any bytes at all.
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        # U+202E would turn the rest of the line around on the screen.
        evil = os.path.join(folder.encode(), b"evil\n\x1b[31mred\xe2\x80\xaetxt\xff")
        shutil.copy2(os.path.realpath("/usr/bin/python3"), evil)
        port = self.free_port()
        holder = subprocess.Popen([evil, HOLDER, "tcp4", str(port)], stdout=subprocess.PIPE)
        self.addCleanup(lambda: (holder.kill(), holder.wait(), holder.stdout.close()))
        self.assertTrue(holder.stdout.readline().startswith(b"ready"))
        listed = self.freeport("-n", port)
        self.assertEqual(listed.stdout.count(b"\n"), 2, listed.stdout)
        self.assertNotIn(b"\x1b", listed.stdout)
        self.assertNotIn("\u202e".encode(), listed.stdout)
        listed.stdout.decode("utf-8")  # valid, or this raises
        result = self.freeport(port, "--json")
        self.assertEqual(result.returncode, 0)
        owner = json.loads(result.stdout.decode("utf-8"))["ports"][0]["owners"][0]
        self.assertEqual(owner["name"], "evil\n\x1b[31mred\u202etxt\ufffd")
        self.assertEqual(holder.wait(10), -signal.SIGKILL)

    def test_a_port_free_from_the_start(self):
        port = self.free_port()
        result = self.freeport(port, "--json")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(json.loads(result.stdout),
                         {"ports": [{"port": port, "free": True, "owners": []}]})

    def test_graceful_asks_then_forces(self):
        port = self.free_port()
        proc, pids = self.shared("deaf", port, 1)
        result = self.freeport(port, "--graceful", "1")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(proc.wait(10), -signal.SIGKILL)
        self.assertGreaterEqual(self.took, 1)
        # One that listens is not forced.
        port = self.free_port()
        polite, _ = self.shared("plain", port, 1)
        result = self.freeport(port, "-g", "5")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(polite.wait(10), -signal.SIGTERM)
        self.assertLess(self.took, 5)

    def test_tree_ends_the_owners_children(self):
        port = self.free_port()
        proc, _ = self.shared("parent", port, 1)
        kid = int(proc.stdout.readline())
        result = self.freeport(port, "--tree")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(proc.wait(10), -signal.SIGKILL)
        deadline = time.monotonic() + 5
        while alive(kid) and time.monotonic() < deadline:
            reap()
            time.sleep(0.05)
        self.assertFalse(alive(kid), "the owner's child lives on")

    def test_owner_of_another_user(self):
        p, holders = self.hold({"t": ("tcp4", lambda p: p)})
        exe = runnable_by_anyone(self.exe())
        result = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 exe, str(p), "--json"], capture_output=True, timeout=60,
                                env=ENGLISH)
        self.assertEqual(result.returncode, 1)
        owner = json.loads(result.stdout)["ports"][0]["owners"][0]
        self.assertEqual((owner["pid"], owner["result"]), (None, "failed"))
        self.assertIn("run as root", owner["error"])
        self.assertIn(b"run as root", result.stderr)
        # Quiet: nothing on standard output, the problem still on standard error.
        quiet = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                exe, str(p), "-q"], capture_output=True, timeout=60,
                               env=ENGLISH)
        self.assertEqual((quiet.returncode, quiet.stdout), (1, b""))
        self.assertIn(b"run as root", quiet.stderr)
        self.assertIn(f"{p}: still in use".encode(), quiet.stderr)
        self.assertTrue(holders["t"].alive())

    def test_dry_run_ends_nothing(self):
        p, holders = self.hold({"t": ("tcp4", lambda p: p), "u": ("udp4", lambda p: p)})
        result = self.freeport("-n", p, "--json")
        self.assertEqual(result.returncode, 1)
        owners = json.loads(result.stdout)["ports"][0]["owners"]
        self.assertEqual([(o["pid"], o["protocol"], o["result"], o["error"]) for o in owners],
                         [(holders["t"].proc.pid, "TCP", "listed", None),
                          (holders["u"].proc.pid, "UDP", "listed", None)])
        self.assertTrue(all(o["name"].startswith("python3") for o in owners), owners)
        self.assertTrue(all(h.alive() for h in holders.values()))

    def test_one_protocol(self):
        p, holders = self.hold({"t": ("tcp4", lambda p: p), "u": ("udp4", lambda p: p)})
        result = self.freeport("--udp", p)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(holders["u"].died_of(), signal.SIGKILL)
        self.assertTrue(holders["t"].alive())

    def test_bad_arguments_are_usage_errors(self):
        for args in (["0"], ["65536"], ["80a"], ["-5"], ["3005-3000"], ["1-65535"], ["--wait"],
                     ["80", "--wait", "x"], ["80", "--wait", "-1"], ["--bogus", "80"], [""],
                     [":"], ["-t"]):
            with self.subTest(args=args):
                result = self.freeport(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertIn(b"usage: freeport", result.stderr)

    def test_help_and_version_in_the_users_language(self):
        en = self.freeport("--help", env=dict(os.environ, LANG="C", LC_ALL="", LC_MESSAGES=""))
        zh = self.freeport("-h", env=dict(os.environ, LC_ALL="zh_CN.UTF-8"))
        self.assertTrue(en.stdout.startswith(b"Usage: freeport"))
        self.assertTrue(zh.stdout.decode().startswith("用法：freeport"))
        for option in ("--dry-run", "--list", "--tcp", "--udp", "--tree", "--graceful", "--wait",
                       "--only", "--within", "--user", "--end-with-parent", "--json", "--quiet", "--help", "--version"):
            self.assertIn(option.encode(), en.stdout)
            self.assertIn(option.encode(), zh.stdout)
        version = self.freeport("-V")
        self.assertRegex(version.stdout.decode(), r"^freeport 1\.\d+\.\d+\n$")


FREEZER = "/sys/fs/cgroup/freezer"


@contextlib.contextmanager
def frozen(pid):
    """Freezes `pid` in a freezer group of its own: signals land and it runs
    on until thawed, on leaving."""
    group = os.path.join(FREEZER, f"freeport-test-{random.randrange(1 << 30)}")
    os.makedirs(group, exist_ok=True)
    state = os.path.join(group, "freezer.state")
    with open(os.path.join(group, "cgroup.procs"), "w") as f:
        f.write(str(pid))
    try:
        with open(state, "w") as f:
            f.write("FROZEN")
        yield
    finally:
        with open(state, "w") as f:
            f.write("THAWED")
        # The group lets go of its last task a moment after it is reaped.
        for _ in range(100):
            try:
                os.rmdir(group)
                break
            except OSError:
                time.sleep(0.05)


def freezer_available():
    if not os.path.isdir(FREEZER):
        try:
            os.makedirs(FREEZER, exist_ok=True)
            subprocess.run(["mount", "-t", "cgroup", "-o", "freezer", "cgroup", FREEZER],
                           check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError):
            return False
    # The root group has no state of its own; its children do.
    return os.path.exists(os.path.join(FREEZER, "cgroup.procs"))


class Truth(CommandCase):
    """Where a listing alone would mislead: what freeport reports must hold."""

    def test_a_holder_outside_our_pid_namespace_is_never_free(self):
        p, holders = self.hold({"t": ("tcp4", lambda p: p)})
        # freeport in a namespace of its own, the holder outside it: a socket
        # with a live inode and no holder to be seen.
        result = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", self.exe(),
                                 str(p), "--json", "-w", "0.5"], capture_output=True,
                                timeout=60, env=ENGLISH)
        self.assertEqual(result.returncode, 1, result.stderr)
        port = json.loads(result.stdout)["ports"][0]
        self.assertFalse(port["free"])
        owner = port["owners"][0]
        self.assertEqual((owner["pid"], owner["result"]), (None, "failed"))
        self.assertIn("another PID namespace", owner["error"])
        self.assertTrue(holders["t"].alive())
        self.assertFalse(bindable("tcp4", p))

    def test_an_ancestor_is_never_ended(self):
        # The holder runs freeport through a shell, as npm scripts and make
        # do: the holder is freeport's grandparent.
        port = self.free_port()
        code = textwrap.dedent(f"""\
            import socket, subprocess, sys
            s = socket.socket(); s.bind(("127.0.0.1", {port})); s.listen()
            r = subprocess.run(["sh", "-c", '"$0" "$@"; exit $?', sys.argv[1], "{port}", "--json",
                                *sys.argv[2:]], capture_output=True)
            sys.stdout.write(str(r.returncode) + "\\n" + r.stdout.decode())
            """)
        for extra in ([], ["--tree"]):
            with self.subTest(extra=extra):
                result = subprocess.run([sys.executable, "-c", code, self.exe(), *extra],
                                        capture_output=True, timeout=60, env=ENGLISH)
                self.assertEqual(result.returncode, 0, result.stderr)
                status, report = result.stdout.decode().split("\n", 1)
                self.assertEqual(status, "1")
                owner = json.loads(report)["ports"][0]["owners"][0]
                self.assertEqual((owner["result"], owner["error"]),
                                 ("refused", "an ancestor of freeport"))

    def test_a_frozen_holder_is_not_reported_ended(self):
        if not freezer_available():
            self.skipTest("no cgroup freezer on this machine")
        p, holders = self.hold({"t": ("tcp4", lambda p: p)})
        # Thawed before anything waits for it to die.
        self.addCleanup(holders["t"].stop)
        with frozen(holders["t"].proc.pid):
            result = self.freeport(p, "--json", "-w", "1")
        self.assertEqual(result.returncode, 1, result.stderr)
        owner = json.loads(result.stdout)["ports"][0]["owners"][0]
        self.assertEqual((owner["result"], owner["error"]),
                         ("failed", "still running after the signal"))

    def test_a_descendant_left_running_by_tree_is_named(self):
        if not freezer_available():
            self.skipTest("no cgroup freezer on this machine")
        port = self.free_port()
        code = textwrap.dedent(f"""\
            import socket, subprocess, sys
            s = socket.socket(); s.bind(("127.0.0.1", {port})); s.listen()
            child = subprocess.Popen(["sleep", "600"])
            print(child.pid, flush=True)
            child.wait()
            """)
        holder = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (holder.kill(), holder.wait(), holder.stdout.close()))
        child = int(holder.stdout.readline())
        # Thawed, the SIGKILL it was sent lands.
        with frozen(child):
            result = self.freeport(port, "--tree", "--json", "-w", "1")
            frozen_alive = os.path.exists(f"/proc/{child}")
        self.assertTrue(frozen_alive)
        self.assertEqual(result.returncode, 0, result.stderr)
        owner = json.loads(result.stdout)["ports"][0]["owners"][0]
        self.assertEqual((owner["pid"], owner["result"]), (holder.pid, "ended"))
        self.assertEqual(owner["error"],
                         f"but some of its descendants run on: sleep ({child})")

    def test_a_supervisor_that_restarts_the_holder_is_named(self):
        for delay in ("0", "0.05", "0.3"):
            with self.subTest(delay=delay):
                port = self.free_port()
                loop = subprocess.Popen(
                    ["bash", "-c", f'while :; do "{sys.executable}" "{HOLDER}" tcp4 {port}; '
                     f'sleep {delay}; done'], stdout=subprocess.PIPE, text=True)
                self.addCleanup(lambda: (loop.kill(), loop.wait(), loop.stdout.close()))
                self.assertTrue(loop.stdout.readline().startswith("ready"))
                result = self.freeport(port, "--json", "-w", "3")
                self.assertEqual(result.returncode, 1, result.stdout)
                owners = json.loads(result.stdout)["ports"][0]["owners"]
                self.assertEqual(owners[0]["result"], "ended")
                back = [o for o in owners if o["result"] == "refused"]
                self.assertTrue(back, owners)
                self.assertTrue(back[0]["error"].startswith("started after the first listing"))
                self.assertEqual(back[0]["startedBy"]["pid"], loop.pid)
                self.assertEqual(back[0]["startedBy"]["name"], "bash")
                loop.kill()
                loop.wait()
                subprocess.run(["pkill", "-KILL", "-f", f"{HOLDER} tcp4 {port}"])

    def test_a_report_that_cannot_be_written_is_status_3(self):
        port = self.free_port()
        with open("/dev/full", "w") as full:
            result = subprocess.run([self.exe(), str(port), "--json"], stdout=full,
                                    stderr=subprocess.PIPE, timeout=60, env=ENGLISH)
        self.assertEqual(result.returncode, 3)
        self.assertIn(b"cannot write the report", result.stderr)
        # A reader that has gone: EPIPE, not death by SIGPIPE.
        piped = subprocess.run(["bash", "-c", f'"{self.exe()}" {port} | true; '
                                'echo "${PIPESTATUS[0]}"'], capture_output=True, timeout=60,
                               env=ENGLISH)
        self.assertIn(piped.stdout.strip(), (b"0", b"3"))

    def test_an_interrupt_during_the_wait_reports_what_was_done(self):
        port = self.free_port()
        proc, pids = self.shared("deaf", port, 1)
        run = subprocess.Popen([self.exe(), str(port), "--json", "-g", "30"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENGLISH)
        deadline = time.monotonic() + 10
        # Asked and deaf: freeport is now waiting out the grace period.
        while time.monotonic() < deadline:
            with open(f"/proc/{pids[0]}/status") as f:
                if "SigPnd" in f.read() and run.poll() is None:
                    break
            time.sleep(0.05)
        time.sleep(0.3)
        run.send_signal(signal.SIGINT)
        out, err = run.communicate(timeout=10)
        self.assertEqual(run.returncode, 1, err)
        owner = json.loads(out)["ports"][0]["owners"][0]
        self.assertEqual((owner["pid"], owner["result"]), (pids[0], "failed"))
        self.assertEqual(owner["error"], "interrupted before it was ended")
        self.assertIn(b"interrupted", err)
        self.assertTrue(alive(pids[0]))

    def test_no_child_process_is_started(self):
        # The holders are found and ended in-process: no listing tool, no
        # termination tool. Threads of the descriptor scan are no processes.
        p, holders = self.hold({"t": ("tcp4", lambda p: p)})
        trace = os.path.join(tempfile.mkdtemp(), "trace")
        self.addCleanup(shutil.rmtree, os.path.dirname(trace))
        result = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e",
                                 "trace=execve,clone,clone3,fork,vfork", self.exe(), str(p)],
                                capture_output=True, timeout=60,
                                # The leak checker cannot work under a tracer.
                                env=dict(ENGLISH, ASAN_OPTIONS="detect_leaks=0"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(holders["t"].died_of(), signal.SIGKILL)
        with open(trace) as f:
            calls = [line for line in f if "(" in line and "resumed>" not in line]
        self.assertEqual(len([c for c in calls if "execve(" in c]), 1, calls)
        spawns = [c for c in calls if any(f"{k}(" in c for k in ("clone", "clone3", "fork",
                                                               "vfork"))]
        self.assertTrue(all("CLONE_THREAD" in c for c in spawns), spawns)

    def test_tcp_and_udp_of_one_process_are_two_rows(self):
        port = self.free_port()
        code = textwrap.dedent(f"""\
            import signal, socket
            t = socket.socket(); t.bind(("127.0.0.1", {port})); t.listen()
            u = socket.socket(type=socket.SOCK_DGRAM); u.bind(("127.0.0.1", {port}))
            print("up", flush=True)
            signal.pause()
            """)
        proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdout.close()))
        self.assertEqual(proc.stdout.readline().strip(), "up")
        result = self.freeport(port, "--json")
        self.assertEqual(result.returncode, 0)
        owners = json.loads(result.stdout)["ports"][0]["owners"]
        self.assertEqual(sorted((o["pid"], o["protocol"], o["result"]) for o in owners),
                         [(proc.pid, "TCP", "ended"), (proc.pid, "UDP", "ended")])

    # The first look may read the listeners alone; a connection on the port
    # that another process holds must be found all the same, whether the
    # listener's holder is ended or refused (here: freeport's parent).
    def test_a_connection_held_apart_from_its_listener_is_found(self):
        code = textwrap.dedent("""\
            import json, os, signal, socket, subprocess, sys
            port = int(sys.argv[1])
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", port)); s.listen()
            c = socket.create_connection(("127.0.0.1", port))
            a, _ = s.accept()
            worker = os.fork()
            if worker == 0:
                s.close(); c.close()
                while True:
                    signal.pause()
            a.close()
            print(os.getpid(), worker, flush=True)
            if len(sys.argv) > 2:
                r = subprocess.run([sys.argv[2], str(port), "--json"], capture_output=True)
                print(r.returncode, json.dumps(json.loads(r.stdout)), sep="\\n", flush=True)
            while True:
                signal.pause()
            """)
        for parent in (False, True):
            with self.subTest(parent=parent):
                port = self.free_port()
                proc = subprocess.Popen([sys.executable, "-c", code, str(port),
                                         *([self.exe()] if parent else [])],
                                        stdout=subprocess.PIPE, text=True, env=ENGLISH)
                self.addCleanup(lambda p=proc: (p.kill(), p.wait(), p.stdout.close()))
                server, worker = map(int, proc.stdout.readline().split())
                self.addCleanup(lambda w=worker: alive(w) and os.kill(w, signal.SIGKILL))
                if parent:
                    status = int(proc.stdout.readline())
                    report = json.loads(proc.stdout.readline())
                else:
                    result = self.freeport(port, "--json")
                    status, report = result.returncode, json.loads(result.stdout)
                owners = sorted((o["pid"], o["result"]) for o in report["ports"][0]["owners"])
                self.assertEqual(owners, [(server, "refused" if parent else "ended"),
                                          (worker, "ended")])
                self.assertEqual(status, 1 if parent else 0)
                self.assertFalse(alive(worker))
                self.assertEqual(alive(server), parent)
                if not parent:
                    self.assertTrue(bindable("tcp4", port))


class BrokenLooks(CommandCase):
    def test_another_namespaces_proc_is_status_3(self):
        # A new PID namespace that kept the old /proc: every PID there names
        # some other process here.
        p, holders = self.hold({"t": ("tcp4", lambda p: p)})
        result = subprocess.run(["unshare", "--pid", "--fork", self.exe(), str(p)],
                                capture_output=True, timeout=60, env=ENGLISH)
        self.assertEqual(result.returncode, 3, result.stdout)
        self.assertIn(b"listing failed", result.stderr)
        self.assertTrue(holders["t"].alive())


if __name__ == "__main__":
    unittest.main()
