"""Root's freeport against an ordinary user who names their own control
groups to steer it: a user of the tests' own with a delegated group (as
systemd gives every user), a real container as the victim. The user's
listener is ended as the user's process, whatever its group is called; the
container, another user's units and the system's are never stopped or named."""

import json
import os
import pwd
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import dockerd
from dockerd import bindable

FREEPORT = os.environ.get("FREEPORT", "")
STRACE = shutil.which("strace")
USER = "freeport-cgroups-u"
UID = 2301
# cgroup v1's name=systemd hierarchy, which dockerd mounts on these machines.
HIERARCHY = "/sys/fs/cgroup/systemd"
SLICE = f"user.slice/user-{UID}.slice"
MANAGER = f"{SLICE}/user@{UID}.service"

# Run as the user: its own group made below the user's delegated manager,
# itself moved there, then a listener.
LISTENER = r"""
import os, socket, sys
group, port = sys.argv[1], int(sys.argv[2])
os.makedirs(group, exist_ok=True)
with open(os.path.join(group, "cgroup.procs"), "w") as f:
    f.write(str(os.getpid()))
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port))
s.listen(8)
print("ready", flush=True)
while True:
    s.accept()[0].close()
"""

# As root: into the group given, as a shell of the user's there would be, then
# the program.
IN_GROUP = r"""
import os, sys
with open(os.path.join(sys.argv[1], "cgroup.procs"), "w") as f:
    f.write(str(os.getpid()))
os.execv(sys.argv[2], sys.argv[2:])
"""


def holders(port):
    out = subprocess.run(["ss", "-Hlntp", f"sport = :{port}"], capture_output=True, text=True,
                         check=True).stdout
    return {int(part.split(",")[0]) for part in out.split("pid=")[1:]}


def ensure_user():
    """Whether the user was made here; raises where uid 2301 is another's."""
    try:
        if pwd.getpwnam(USER).pw_uid != UID:
            raise unittest.SkipTest(f"{USER} exists with another uid")
        return False
    except KeyError:
        pass
    try:
        other = pwd.getpwuid(UID).pw_name
        raise unittest.SkipTest(f"uid {UID} is {other}'s")
    except KeyError:
        pass
    subprocess.run(["useradd", "-u", str(UID), "-U", "-M", "-d", "/nonexistent", "-s",
                    "/usr/sbin/nologin", USER], check=True, capture_output=True)
    return True


class Delegated(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("dockerd cannot start: not root")
        why_not = dockerd.ready()
        if why_not is not None:
            raise unittest.SkipTest(why_not)
        if not os.path.isdir(HIERARCHY):
            raise unittest.SkipTest("dockerd cannot start: no name=systemd hierarchy")
        cls.made_user = ensure_user()
        cls.victim = None
        try:
            cls.prepare()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def prepare(cls):
        cls.gid = pwd.getpwnam(USER).pw_gid
        # What systemd does for every user: the manager's group is theirs.
        cls.manager = os.path.join(HIERARCHY, MANAGER)
        os.makedirs(cls.manager, exist_ok=True)
        for name in ("", "cgroup.procs", "tasks"):
            os.chown(os.path.join(cls.manager, name), UID, cls.gid)
        # The victim: a web server of its own, on a port of its own network.
        cls.victim = f"freeport-cgroups-victim-{os.getpid()}"
        cls.victim_id = dockerd.docker("run", "-d", "--name", cls.victim, dockerd.IMAGE,
                                       "/bin/busybox", "httpd", "-f", "-p", "80").stdout.strip()
        cls.victim_pid = cls.state()["Pid"]
        with open(f"/proc/{cls.victim_pid}/cgroup") as f:
            assert cls.victim_id in f.read(), "any user reads the container's id here"

    @classmethod
    def tearDownClass(cls):
        if cls.victim:
            dockerd.docker("rm", "-f", cls.victim, check=False)
        for path in (os.path.join(HIERARCHY, MANAGER), os.path.join(HIERARCHY, SLICE),
                     os.path.join(HIERARCHY, "user.slice")):
            try:
                os.rmdir(path)
            except OSError:
                pass  # another's groups are there too
        if cls.made_user:
            subprocess.run(["userdel", USER], check=False, capture_output=True)

    @classmethod
    def state(cls):
        out = dockerd.docker("inspect", "-f", "{{json .State}}", cls.victim)
        return json.loads(out.stdout)

    def setUp(self):
        self.assertTrue(FREEPORT, "FREEPORT names the built command")
        folder = tempfile.mkdtemp(prefix="freeport-cgroups-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.folder = folder
        self.started = self.state()["StartedAt"]
        self.groups = []
        self.addCleanup(self.remove_groups)

    def free_port(self):
        for _ in range(100):
            port = random.randrange(20000, 40000)
            if bindable("127.0.0.1", port) and bindable("::1", port):
                return port
        self.fail("no free port found")

    def remove_groups(self):
        """The groups made below the manager's, deepest first, once their
        processes have gone."""
        made = set()
        for group in self.groups:
            while os.path.abspath(group) != os.path.abspath(self.manager):
                made.add(group)
                group = os.path.dirname(group)
        for group in sorted(made, key=lambda g: g.count("/"), reverse=True):
            try:
                os.rmdir(group)
            except FileNotFoundError:
                pass

    def listener(self, below):
        """The user's listener in MANAGER/`below`, and its port."""
        group = os.path.join(self.manager, below)
        self.groups.append(group)
        port = self.free_port()
        process = subprocess.Popen(
            ["setpriv", f"--reuid={UID}", f"--regid={self.gid}", "--clear-groups",
             sys.executable, "-c", LISTENER, group, str(port)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")

        def end():
            if process.poll() is None:
                process.kill()
            process.wait()
            process.stdout.close()
            process.stderr.close()
        self.addCleanup(end)
        self.assertEqual(process.stdout.readline().strip(), "ready", process.stderr)
        with open(f"/proc/{process.pid}/cgroup") as f:
            self.assertIn(f"name=systemd:/{MANAGER}/{below}\n", f.read())
        self.assertEqual(holders(port), {process.pid})
        return process, port

    def freeport(self, *args, group=None):
        """freeport as root, where `group` is given from a group of the user's
        naming; the buses and sockets it connects to, where strace can say."""
        trace = os.path.join(self.folder, "connects")
        command = [FREEPORT, *map(str, args)]
        if STRACE:
            command = [STRACE, "-f", "-qq", "-e", "trace=connect", "-o", trace, *command]
        if group:
            command = [sys.executable, "-c", IN_GROUP, os.path.join(self.manager, group),
                       *command]
        env = dict(os.environ, LANG="C.UTF-8")
        for name in ("DOCKER_HOST", "LC_ALL", "LC_MESSAGES", "DBUS_SESSION_BUS_ADDRESS",
                     "DBUS_SYSTEM_BUS_ADDRESS"):
            env.pop(name, None)
        out = subprocess.run(command, capture_output=True, text=True, timeout=120, env=env)
        connects = ""
        if STRACE and os.path.exists(trace):
            with open(trace) as f:
                connects = f.read()
        return out, connects

    def assert_victim_untouched(self):
        now = self.state()
        self.assertTrue(now["Running"], now)
        self.assertEqual((now["StartedAt"], now["Pid"]), (self.started, self.victim_pid))

    def assert_ended_as_the_users(self, process, port, out):
        self.assertEqual(out.returncode, 0, out)
        [entry] = json.loads(out.stdout)["ports"]
        self.assertTrue(entry["free"], entry)
        [owner] = entry["owners"]
        self.assertEqual((owner["pid"], owner["result"]), (process.pid, "ended"), owner)
        self.assertIsNone(owner.get("container"), owner)
        self.assertIsNone(owner.get("unit"), owner)
        process.wait(timeout=10)
        self.assertTrue(bindable("127.0.0.1", port))

    def assert_no_bus_but_the_users(self, connects):
        for bus in ("/run/dbus/system_bus_socket", "/run/user/0/", "/run/user/2002/"):
            self.assertNotIn(bus, connects)

    def test_a_group_named_as_a_container_is_the_users_not_the_container(self):
        for form in (f"app.slice/docker-{self.victim_id}.scope",
                     f"app.slice/libpod-{self.victim_id}.scope",
                     f"docker/{self.victim_id}"):
            with self.subTest(form=form):
                process, port = self.listener(form)
                dry, _ = self.freeport("--dry-run", port)
                for words in (self.victim_id[:12], self.victim, "docker stop", "podman stop"):
                    self.assertNotIn(words, dry.stdout + dry.stderr)
                self.assertIn(str(process.pid), dry.stdout)
                out, _ = self.freeport("--json", port)
                self.assert_ended_as_the_users(process, port, out)
                self.assert_victim_untouched()

    def test_another_users_manager_in_the_users_tree_gets_no_stop(self):
        for form in ("user.slice/user-2002.slice/user@2002.service/backup.service",
                     "user@0.service/root-agent.service"):
            with self.subTest(form=form):
                process, port = self.listener(form)
                out, connects = self.freeport("--json", port)
                self.assert_ended_as_the_users(process, port, out)
                self.assertNotIn("backup.service", out.stdout)
                self.assertNotIn("root-agent.service", out.stdout)
                self.assert_no_bus_but_the_users(connects)

    def test_freeport_in_a_group_named_as_a_container_believes_no_system_unit_below(self):
        ours = f"app.slice/docker-{self.victim_id}.scope"
        self.groups.append(os.path.join(self.manager, ours))
        process, port = self.listener(f"{ours}/ssh.service")
        out, connects = self.freeport("--json", port, group=ours)
        self.assert_ended_as_the_users(process, port, out)
        self.assertNotIn("ssh.service", out.stdout)
        self.assert_no_bus_but_the_users(connects)
        self.assert_victim_untouched()


if __name__ == "__main__":
    unittest.main()
