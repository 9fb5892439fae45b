"""What each holder is (command line, folder, user, start, parents), read by
the installed freeport from real processes of the tests' own. The module runs
as the first process of a PID namespace of its own (see CMakeLists.txt)."""

import datetime
import json
import os
import pwd
import shutil
import subprocess
import tempfile
import textwrap
import time
import unittest

from harness import FREEPORT, Case, stage_for_anyone

ENGLISH = dict(os.environ, LC_ALL="C.UTF-8")
USER, UID = "freeport-whose-u", 2601
# One that any user may run: the tests' own may lie under root's home.
PYTHON = os.path.realpath("/usr/bin/python3")
# By the file it runs, whose name macOS shows where Linux shows the kernel's.
SH = os.path.realpath("/bin/sh")

SERVER = textwrap.dedent("""\
    import signal, socket, sys
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("127.0.0.1", int(sys.argv[2])))
    s.listen()
    print("ready", flush=True)
    while True:
        signal.pause()
    """)


def setUpModule():
    global ROOT, SCRIPT
    subprocess.run(["userdel", USER], capture_output=True)
    subprocess.run(["useradd", "-u", str(UID), "-M", "-N", "-d", "/nonexistent", "-s",
                    "/usr/sbin/nologin", USER], check=True)
    ROOT = tempfile.mkdtemp(prefix="freeport-whose-")
    os.chmod(ROOT, 0o755)
    SCRIPT = os.path.join(ROOT, "server.py")
    with open(SCRIPT, "w") as f:
        f.write(SERVER)


def tearDownModule():
    subprocess.run(["userdel", USER], capture_output=True)
    shutil.rmtree(ROOT, True)


class Servers(Case):
    def serve(self, folder, uid=0, shell=True, tag="whose dev", port=None):
        """A server on a free port (or beside another on `port`), working in
        `folder` as `uid`, started by a shell that stays its parent. Returns
        the port, its pid, its shell's, its command line."""
        port = port or self.free_port()
        argv = [PYTHON, SCRIPT, "--port", str(port), tag]
        command = [SH, "-c", '"$@"; true', "sh"] + argv if shell else argv

        def become():
            if uid:
                os.setgid(65534)
                os.setgroups([])
                os.setuid(uid)

        proc = subprocess.Popen(command, cwd=folder, stdout=subprocess.PIPE, text=True,
                                preexec_fn=become)
        ready = proc.stdout.readline().strip()
        server = proc.pid
        if shell and ready:
            with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                server = int(f.read().split()[0])
        self.addCleanup(self.end, proc, server)
        self.assertEqual(ready, "ready")
        return port, server, proc.pid, argv

    @staticmethod
    def end(proc, server):
        proc.kill()
        proc.wait()
        proc.stdout.close()
        if server != proc.pid:
            try:
                os.kill(server, 9)
            except ProcessLookupError:
                pass

    def owners(self, *args, exe=FREEPORT, **kwargs):
        run = subprocess.run([exe, "--json", *args], capture_output=True, text=True,
                             timeout=60, env=ENGLISH, **kwargs)
        self.assertIn(run.returncode, (0, 1), run.stderr)
        return {o["pid"]: o for p in json.loads(run.stdout)["ports"] for o in p["owners"]}


class Whose(Servers):
    def test_every_fact_of_a_holder_as_the_system_gives_it(self):
        folder = os.path.join(ROOT, "web")
        os.makedirs(folder, exist_ok=True)
        link = os.path.join(ROOT, "link-to-web")
        if not os.path.islink(link):
            os.symlink(folder, link)
        before = datetime.datetime.now(datetime.timezone.utc)
        port, server, shell, argv = self.serve(link, UID)
        after = datetime.datetime.now(datetime.timezone.utc)
        for args in (["-n", str(port)], ["--list"]):
            owner = self.owners(*args)[server]
            self.assertEqual(owner["commandLine"], argv)
            self.assertEqual(owner["cwd"], os.path.realpath(folder))
            self.assertEqual(owner["user"], {"uid": UID, "name": USER})
            started = datetime.datetime.fromisoformat(owner["started"].replace("Z", "+00:00"))
            # To the second, from the boot time's whole seconds.
            self.assertLessEqual(before - datetime.timedelta(seconds=2), started)
            self.assertLessEqual(started, after + datetime.timedelta(seconds=2))
            self.assertEqual(owner["parents"][0], {"pid": shell, "name": os.path.basename(SH)})
            # Up to freeport's own line: this test started it.
            self.assertEqual(owner["parents"][-1]["pid"], os.getpid())
        text = subprocess.run([FREEPORT, "-n", str(port)], capture_output=True, text=True,
                              env=ENGLISH, timeout=60).stdout.splitlines()
        line = next(x for x in text if f"pid {server} " in x)
        self.assertLessEqual(len(line), 80, line)
        # The command line first: the age and the starter only where room is left.
        self.assertIn(f"[{os.path.basename(PYTHON)} ", line)

    def test_a_user_sees_their_own_holder_whole(self):
        port, server, _, argv = self.serve(ROOT, UID, shell=False)
        exe = os.path.join(stage_for_anyone(), "bin", "freeport")
        owner = self.owners("-n", str(port), exe=exe, user=UID, group=65534,
                             extra_groups=[])[server]
        self.assertEqual(owner["cwd"], ROOT)
        self.assertEqual(owner["commandLine"], argv)
        self.assertEqual(owner["user"], {"uid": UID, "name": USER})
        self.assertIsNotNone(owner["started"])

    def test_a_uid_without_a_name_has_none(self):
        port, server, _, _ = self.serve(ROOT, 2602, shell=False)
        self.assertRaises(KeyError, pwd.getpwuid, 2602)
        self.assertEqual(self.owners("-n", str(port))[server]["user"], {"uid": 2602, "name": None})



def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


class Guards(Servers):
    def setUp(self):
        super().setUp()
        self.web = os.path.join(ROOT, "web")
        self.other = os.path.join(ROOT, "other")
        for folder in (self.web, self.other):
            os.makedirs(folder, exist_ok=True)
        self.link = os.path.join(ROOT, "link")
        if not os.path.islink(self.link):
            os.symlink(self.web, self.link)

    def freeport(self, *args, **kwargs):
        return subprocess.run([FREEPORT, "-w", "10", *args], capture_output=True, text=True,
                              timeout=60, env=ENGLISH, **kwargs)

    def test_each_guard_ends_what_matches_and_refuses_the_rest(self):
        cases = [
            # guard, the matching server, the other, the other's reason
            (["--only", "*whose dev"], dict(tag="whose dev"), dict(tag="whose other"),
             "does not match --only *whose dev"),
            (["--only", "python3*"], dict(), dict(shell=False), None),
            (["--within", self.link + "/"], dict(folder=self.web), dict(folder=self.other),
             f"works in {self.other}, not within {self.web}"),
            (["--user", USER], dict(uid=UID), dict(), "belongs to root"),
            (["--user", str(UID)], dict(uid=UID), dict(uid=2602), "belongs to 2602"),
        ]
        for guard, mine, theirs, why in cases:
            with self.subTest(guard=guard):
                a = self.serve(**dict(dict(folder=self.web), **mine))
                if why is None:
                    # Both match: both ended.
                    b = self.serve(**dict(dict(folder=self.web), **theirs))
                else:
                    b = self.serve(**dict(dict(folder=self.web), **theirs))
                run = self.freeport(*guard, str(a[0]), str(b[0]))
                self.assertFalse(alive(a[1]), run.stdout)
                if why is None:
                    self.assertEqual(run.returncode, 0, run.stdout)
                    self.assertFalse(alive(b[1]), run.stdout)
                    continue
                self.assertEqual(run.returncode, 1, run.stdout)
                self.assertTrue(alive(b[1]), run.stdout)
                line = next(x for x in run.stdout.splitlines() if f"pid {b[1]} " in x)
                self.assertIn(f"refused ({why})", line)

    def test_a_port_with_a_holder_outside_keeps_every_holder(self):
        port, mine, _, _ = self.serve(self.web)
        _, theirs, _, _ = self.serve(self.other, port=port)
        run = self.freeport("--json", "--within", self.web, str(port))
        self.assertEqual(run.returncode, 1, run.stdout)
        self.assertTrue(alive(mine) and alive(theirs))
        owners = {o["pid"]: o for o in json.loads(run.stdout)["ports"][0]["owners"]}
        self.assertEqual(owners[mine]["result"], "refused")
        self.assertIn(f"python3.11 ({theirs}) also holds the port and is outside the guards",
                      owners[mine]["error"])
        self.assertIn("not within", owners[theirs]["error"])

    def test_the_guards_filter_a_list_and_a_dry_run(self):
        mine = self.serve(self.web)
        theirs = self.serve(self.other)
        for args in (["--list"], ["-n", str(mine[0]), str(theirs[0])]):
            with self.subTest(args=args):
                run = self.freeport("--json", "--within", self.link, *args)
                self.assertIn(run.returncode, (0, 1), run.stderr)
                pids = {o["pid"] for p in json.loads(run.stdout)["ports"] for o in p["owners"]}
                self.assertIn(mine[1], pids)
                self.assertNotIn(theirs[1], pids)
        self.assertTrue(alive(mine[1]) and alive(theirs[1]))

    def test_bad_guards_are_usage_errors(self):
        for args, words in ((["--only", ""], "bad --only pattern"),
                            (["--within", os.path.join(ROOT, "nothing")], "no such folder"),
                            (["--within", SCRIPT], "no such folder"),
                            (["--user", "freeport-whose-nobody"], "no such user"),
                            (["--user"], "needs a USER")):
            with self.subTest(args=args):
                run = self.freeport("1", *args)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn(words, run.stderr)



# A development server that shuts down cleanly only on SIGINT, saying which
# signal it heeded, and shrugs off SIGTERM.
POLITE = textwrap.dedent("""\
    import signal, socket, sys
    s = socket.socket()
    s.bind(("127.0.0.1", int(sys.argv[1])))
    s.listen()
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    def done(number, _):
        print("heeded", number, flush=True)
        sys.exit(0)
    signal.signal(signal.SIGINT, done)
    print("ready", flush=True)
    while True:
        signal.pause()
    """)


class Signal(Case):
    def polite(self):
        port = self.free_port()
        proc = subprocess.Popen([PYTHON, "-c", POLITE, str(port)], stdout=subprocess.PIPE,
                                text=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        self.assertEqual(proc.stdout.readline().strip(), "ready")
        return port, proc

    def test_graceful_asks_by_the_signal_named(self):
        for name in ("INT", "SIGINT", "2"):
            with self.subTest(signal=name):
                port, proc = self.polite()
                run = subprocess.run([FREEPORT, "--graceful", "5", "--signal", name, str(port)],
                                     capture_output=True, text=True, env=ENGLISH, timeout=60)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertEqual(proc.wait(10), 0)
                self.assertEqual(proc.stdout.readline().strip(), "heeded 2")

    def test_by_default_the_request_is_sigterm(self):
        port, proc = self.polite()
        run = subprocess.run([FREEPORT, "--graceful", "0.5", str(port)], capture_output=True,
                             text=True, env=ENGLISH, timeout=60)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(proc.wait(10), -9)  # it shrugged SIGTERM off: forced

    def test_other_signals_are_usage_errors(self):
        for name in ("KILL", "9", "STOP", ""):
            with self.subTest(signal=name):
                run = subprocess.run([FREEPORT, "--graceful", "1", "--signal", name, "1"],
                                     capture_output=True, text=True, env=ENGLISH, timeout=60)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn("bad signal for --signal", run.stderr)


if __name__ == "__main__":
    unittest.main()
