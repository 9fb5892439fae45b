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

SERVER = textwrap.dedent("""\
    import signal, socket, sys
    s = socket.socket()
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


class Whose(Case):
    def serve(self, folder, uid=0, shell=True):
        """A server on a free port, working in `folder` as `uid`, started by a
        shell that stays its parent. Returns the port, its pid, its shell's."""
        port = self.free_port()
        argv = [PYTHON, SCRIPT, "--port", str(port), "whose dev"]
        command = ["sh", "-c", '"$@"; true', "sh"] + argv if shell else argv

        def become():
            if uid:
                os.setgid(65534)
                os.setgroups([])
                os.setuid(uid)

        proc = subprocess.Popen(command, cwd=folder, stdout=subprocess.PIPE, text=True,
                                preexec_fn=become)
        self.addCleanup(self.end, proc)
        self.assertEqual(proc.stdout.readline().strip(), "ready")
        server = proc.pid
        if shell:
            with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                server = int(f.read().split()[0])
        return port, server, proc.pid, argv

    @staticmethod
    def end(proc):
        subprocess.run(["pkill", "-KILL", "-P", str(proc.pid)])
        proc.kill()
        proc.wait()
        proc.stdout.close()

    def owners(self, *args, exe=FREEPORT, **kwargs):
        run = subprocess.run([exe, "--json", *args], capture_output=True, text=True,
                             timeout=60, env=ENGLISH, **kwargs)
        self.assertIn(run.returncode, (0, 1), run.stderr)
        return {o["pid"]: o for p in json.loads(run.stdout)["ports"] for o in p["owners"]}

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
            self.assertEqual(owner["parents"][0], {"pid": shell, "name": "sh"})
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


if __name__ == "__main__":
    unittest.main()
