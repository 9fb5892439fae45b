"""A container runtime's forwarder, monitor or runtime is told by its file, not
its name: an ordinary user's copy of Python named conmon, docker-proxy,
WSLRelay.exe... holding a port is ended by root's freeport as any process,
never spared as a container's and never sent to an engine.

Runs as root, as the first process of a PID namespace of its own (it ends
the processes it starts), in a mount namespace of its own where the engines'
sockets are hidden: no engine answers, so that a name taken for a forwarder
shows as one left running, whatever engines this machine runs."""

import json
import os
import pwd
import random
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import FREEPORT, HERE, bindable, figure

USER = "freeport-fwd-u"
UID = 2401
# Debian's own interpreter: the tests' may live where the user cannot read.
PYTHON = os.path.realpath("/usr/bin/python3")
ENGINE_SOCKETS = ("/run/docker.sock", "/run/podman/podman.sock")
NAMES = ("conmon", "runc", "crun", "pasta", "rootlessport", "docker-proxy",
         "com.docker.backend", "WSLRelay.exe")

_made_user = []


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("root's freeport is what is tested")
    if os.getpid() != 1:
        raise unittest.SkipTest("runs only as the first process of a PID namespace of its own")
    if not os.path.exists(PYTHON):
        raise unittest.SkipTest(f"no {PYTHON}")
    try:
        pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["useradd", "-u", str(UID), "-U", "-M", "-d", "/nonexistent",
                        "-s", "/usr/sbin/nologin", USER], check=True)
        _made_user.append(USER)
    for path in ENGINE_SOCKETS:
        if os.path.exists(path):
            subprocess.run(["mount", "--bind", "/dev/null", path], check=True)


def tearDownModule():
    for path in ENGINE_SOCKETS:
        subprocess.run(["umount", path], stderr=subprocess.DEVNULL, check=False)
    for user in _made_user:
        subprocess.run(["userdel", user], check=False)


class UsersCopy(unittest.TestCase):
    def setUp(self):
        entry = pwd.getpwnam(USER)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        self.held = []
        self.addCleanup(self.stop_held)
        # The user's own folder, beside root's: where they put what they run.
        self.folder = tempfile.mkdtemp(prefix="freeport-fwd-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        os.chmod(self.folder, 0o755)
        os.chown(self.folder, self.uid, self.gid)
        self.holder = os.path.join(self.folder, "holder.py")
        shutil.copy(os.path.join(HERE, "holder.py"), self.holder)
        os.chmod(self.holder, 0o644)

    def stop_held(self):
        for proc in self.held:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdout.close()

    def copy(self, name, roots):
        """Python under `name` in the user's folder: the user's own file, or
        root's (the folder is still the user's to change)."""
        folder = os.path.join(self.folder, "roots" if roots else "own")
        os.makedirs(folder, 0o755, exist_ok=True)
        os.chown(folder, self.uid, self.gid)
        path = os.path.join(folder, name)
        shutil.copy(PYTHON, path)
        os.chmod(path, 0o755)
        if not roots:
            os.chown(path, self.uid, self.gid)
        return path

    def hold(self, exe):
        """The user's process running `exe`, holding a loopback port."""
        for _ in range(20):
            port = next_port()
            proc = subprocess.Popen([exe, self.holder, "tcp4", str(port)], user=self.uid,
                                    group=self.gid, extra_groups=[], cwd="/",
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            self.held.append(proc)
            if proc.stdout.readline().split()[:1] == ["ready"]:
                return port, proc
            proc.wait()
        self.fail("no free port found")

    def freeport(self, *args):
        env = {k: v for k, v in os.environ.items() if k not in ("DOCKER_HOST", "XDG_RUNTIME_DIR")}
        env["LANG"] = "C.UTF-8"
        return subprocess.run([FREEPORT, *map(str, args)], capture_output=True, text=True,
                              timeout=60, env=env)

    def test_a_users_copy_bearing_a_runtimes_name_is_ended_as_any_process(self):
        cases = [(name, roots) for name in NAMES for roots in (False, True)]
        for name, roots in cases:
            with self.subTest(name=name, file="root's" if roots else "the user's"):
                port, proc = self.hold(self.copy(name, roots))
                result = self.freeport("--json", port)
                self.assertEqual(result.returncode, 0, result)
                [entry] = json.loads(result.stdout)["ports"]
                self.assertTrue(entry["free"], entry)
                [owner] = entry["owners"]
                self.assertEqual((owner["pid"], owner["name"], owner["result"]),
                                 (proc.pid, name, "ended"), owner)
                self.assertIsNone(owner.get("container"), owner)
                self.assertIsNone(owner["error"], owner)
                self.assertIsNotNone(proc.wait(10), "it was ended")
                self.assertTrue(bindable("tcp4", port))
        figure(f"forwarder names: {len(cases)} copies of Python run by a user under a "
               f"runtime's name ({', '.join(NAMES)}; the user's file and root's, in the "
               "user's folder): root's freeport ended each as any process")

    def test_the_text_says_it_was_ended_and_names_no_engine(self):
        port, proc = self.hold(self.copy("conmon", True))
        result = self.freeport(port)
        self.assertEqual(result.returncode, 0, result)
        # What the holder is (its command line, its age) follows in brackets:
        # the outcome is what comes before.
        said = re.sub(r"  \[.*\]$", "", result.stdout, flags=re.M)
        self.assertIn(f"pid {proc.pid} conmon: ended\n", said)
        self.assertTrue(result.stdout.endswith(f"{port}: free\n"), result.stdout)
        for word in ("podman", "docker", "forwarder", "container"):
            self.assertNotIn(word, said.lower())
        self.assertIsNotNone(proc.wait(10))


_next = [0]


def next_port():
    """Ports a user may bind, from one taken at random, each bindable now."""
    if not _next[0]:
        _next[0] = random.randrange(20000, 40000)
    while True:
        _next[0] += 1
        if all(bindable(kind, _next[0]) for kind in ("tcp4", "tcp6")):
            return _next[0]


if __name__ == "__main__":
    unittest.main()
