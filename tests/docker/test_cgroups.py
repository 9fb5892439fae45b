"""Root's freeport against an ordinary user who names their own control
groups to steer it: a user of the tests' own with a delegated group (made
here as systemd gives every user; and a real user manager of systemd's in a
container whose init is systemd), a real container as the victim. The user's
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
import systemd_image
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
        """The groups made here, deepest first, once their processes have
        gone."""
        made = set()
        for group in self.groups:
            while os.path.abspath(group) not in (os.path.abspath(self.manager), HIERARCHY):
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
        if STRACE:
            # LeakSanitizer cannot work under ptrace; the other sanitizers can.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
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

    @staticmethod
    def said(out):
        """The report without the holder's own command line, which names the
        group it was started for."""
        report = json.loads(out.stdout)
        for entry in report["ports"]:
            for owner in entry["owners"]:
                owner.pop("commandLine", None)
        return json.dumps(report)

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
                self.assertNotIn("backup.service", self.said(out))
                self.assertNotIn("root-agent.service", self.said(out))
                self.assert_no_bus_but_the_users(connects)

    def test_freeport_in_a_group_named_as_a_container_believes_no_system_unit_below(self):
        ours = f"app.slice/docker-{self.victim_id}.scope"
        self.groups.append(os.path.join(self.manager, ours))
        process, port = self.listener(f"{ours}/ssh.service")
        out, connects = self.freeport("--json", port, group=ours)
        self.assert_ended_as_the_users(process, port, out)
        self.assertNotIn("ssh.service", self.said(out))
        self.assert_no_bus_but_the_users(connects)
        self.assert_victim_untouched()

    def test_a_container_its_engine_does_not_confirm_is_not_stopped(self):
        """A group only root could make, named after the victim where the
        victim is not: the engine's word on which process is the container's
        decides, not the name."""
        group = os.path.join(HIERARCHY, f"freeport-cgroups-{os.getpid()}",
                             f"docker-{self.victim_id}.scope")
        self.groups.append(group)
        os.makedirs(group)
        port = self.free_port()
        process = subprocess.Popen(
            [sys.executable, "-c", LISTENER, group, str(port)], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, cwd="/")

        def end():
            if process.poll() is None:
                process.kill()
            process.wait()
            process.stdout.close()
            process.stderr.close()
        self.addCleanup(end)
        self.assertEqual(process.stdout.readline().strip(), "ready", process.stderr)
        dry, _ = self.freeport("--dry-run", port)
        for words in (self.victim_id[:12], self.victim, "docker stop"):
            self.assertNotIn(words, dry.stdout + dry.stderr)
        out, _ = self.freeport("--json", port)
        self.assert_ended_as_the_users(process, port, out)
        self.assert_victim_untouched()


class UserManager(unittest.TestCase):
    """The same user with a real user manager, in a container whose init is
    systemd and which reaches the host's engine: their scope, made by systemd
    itself, named after a real container."""

    PORT = 18116

    @classmethod
    def setUpClass(cls):
        why = dockerd.ready() or systemd_image.ensure()
        if why:
            raise unittest.SkipTest(why)
        cls.victim = f"freeport-cgroups-victim-{os.getpid()}-sd"
        cls.name = f"freeport-cgroups-systemd-{os.getpid()}"
        try:
            cls.victim_id = dockerd.docker(
                "run", "-d", "--name", cls.victim, dockerd.IMAGE, "/bin/busybox", "httpd", "-f",
                "-p", "80").stdout.strip()
            dockerd.docker("run", "-d", "--name", cls.name, "--cap-add", "SYS_ADMIN", "--cap-add",
                           "SYS_PTRACE", "-v", "/sys/fs/cgroup:/sys/fs/cgroup:rw", "-v",
                           f"{dockerd.SOCKET}:/host/docker.sock", "--stop-signal", "SIGRTMIN+3",
                           systemd_image.IMAGE, "/lib/systemd/systemd")
            deadline = time.monotonic() + 60
            while cls.sh("systemctl is-system-running", check=False).stdout.strip() not in (
                    "running", "degraded"):
                if time.monotonic() > deadline:
                    raise RuntimeError("systemd did not come up")
                time.sleep(0.2)
            cls.sh(f"""set -e
ln -sf /host/docker.sock /run/docker.sock
useradd -u {UID} -m {USER}
mkdir -p /run/user/{UID} /etc/systemd/system/user@{UID}.service.d
chown {USER}: /run/user/{UID}
chmod 700 /run/user/{UID}
printf '[Service]\\nEnvironment=XDG_RUNTIME_DIR=/run/user/{UID}\\n' \\
    > /etc/systemd/system/user@{UID}.service.d/runtime.conf
systemctl daemon-reload
systemctl start user@{UID}.service""")
            dockerd.docker("cp", FREEPORT, f"{cls.name}:/usr/local/bin/freeport")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        dockerd.docker("rm", "-f", cls.name, cls.victim, check=False)

    @classmethod
    def sh(cls, script, check=True):
        return dockerd.docker("exec", cls.name, "sh", "-c", script, check=check)

    def state(self):
        return json.loads(dockerd.docker("inspect", "-f", "{{json .State}}", self.victim).stdout)

    def test_a_users_scope_named_after_a_container_is_the_users(self):
        started = self.state()["StartedAt"]
        scope = f"docker-{self.victim_id}"
        self.sh(f"runuser -u {USER} -- env XDG_RUNTIME_DIR=/run/user/{UID} systemd-run --user "
                f"--scope --unit={scope} python3 -c 'import socket, time; s = socket.socket(); "
                f"s.bind((\"127.0.0.1\", {self.PORT})); s.listen(); time.sleep(600)' "
                ">/dev/null 2>&1 &")
        deadline = time.monotonic() + 20
        while True:
            pids = self.sh(f"pgrep -u {UID} -f 'time.sleep.600'", check=False).stdout.split()
            if pids and f":{self.PORT} " in self.sh("ss -Hltn").stdout:
                break
            self.assertLess(time.monotonic(), deadline, "the user's listener never listened")
            time.sleep(0.05)
        [pid] = pids
        group = self.sh(f"cat /proc/{pid}/cgroup").stdout
        self.assertIn(f"/user.slice/user-{UID}.slice/user@{UID}.service/app.slice/{scope}.scope\n",
                      group)
        dry = self.sh(f"freeport --dry-run {self.PORT}", check=False)
        for words in (self.victim_id[:12], self.victim, "docker stop"):
            self.assertNotIn(words, dry.stdout + dry.stderr)
        run = self.sh(f"freeport --json {self.PORT}", check=False)
        self.assertEqual(run.returncode, 0, run)
        [owner] = json.loads(run.stdout)["ports"][0]["owners"]
        self.assertEqual((owner["pid"], owner["result"], owner["container"]),
                         (int(pid), "ended", None), owner)
        now = self.state()
        self.assertTrue(now["Running"], now)
        self.assertEqual(now["StartedAt"], started)

    def test_a_unit_systemd_does_not_confirm_is_not_stopped(self):
        """A real unit running, and a process in a group named after it that
        is not the unit's: systemd, asked which unit the process is of,
        decides."""
        unit = "freeport-cgroups-victim.service"
        self.sh(f"systemd-run --unit={unit} python3 -m http.server 18117 >/dev/null 2>&1")
        self.addCleanup(self.sh, f"systemctl stop {unit}", check=False)
        own = self.sh("sed -n 's/^[0-9]*:name=systemd://p' /proc/self/cgroup").stdout.strip()
        group = f"/sys/fs/cgroup/systemd{own}/freeport-cgroups/{unit}"
        self.sh(f"mkdir -p {group}")
        self.addCleanup(self.sh, f"rmdir {group} {os.path.dirname(group)}", check=False)
        self.sh(f"sh -c 'echo $$ > {group}/cgroup.procs; exec python3 -m http.server 18118' "
                ">/dev/null 2>&1 &")
        deadline = time.monotonic() + 20
        while not all(f":{port} " in self.sh("ss -Hltn").stdout for port in (18117, 18118)):
            self.assertLess(time.monotonic(), deadline, "the servers never listened")
            time.sleep(0.05)
        [pid] = self.sh("pgrep -f 'http.server 1811[8]'").stdout.split()
        self.assertIn(f"/freeport-cgroups/{unit}\n", self.sh(f"cat /proc/{pid}/cgroup").stdout)
        run = self.sh("freeport --json 18118", check=False)
        self.assertEqual(run.returncode, 0, run)
        [owner] = json.loads(run.stdout)["ports"][0]["owners"]
        self.assertEqual((owner["pid"], owner["result"], owner["unit"]), (int(pid), "ended", None),
                         owner)
        self.assertEqual(self.sh(f"systemctl is-active {unit}", check=False).stdout.strip(),
                         "active")


if __name__ == "__main__":
    unittest.main()
