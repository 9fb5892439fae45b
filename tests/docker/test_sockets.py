"""Root's freeport led by a user's environment (sudo -E keeps DOCKER_HOST and
XDG_RUNTIME_DIR) to engines that user serves: a stand-in engine of the
tests' own user claims the real container's port, stalls, or names a crash
loop on a free port. None of it is believed of anyone's processes but the
user's own: the real container is stopped through the real engine, within
the wait, and the stand-in's words never reach the report."""

import grp
import json
import os
import pwd
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

import dockerd
from dockerd import bindable
from test_freeport import holders, state

FREEPORT = os.environ.get("FREEPORT", "")
FAKE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_engine.py")
USER = "freeport-sock-u"
UID = 2501
RUNTIME = f"/run/user/{UID}"
FAKE_NAMES = ("freeport-sock-fake", "f" * 12)

_made = {}


def setUpModule():
    if os.geteuid() != 0:
        return
    try:
        entry = pwd.getpwuid(UID)
        if entry.pw_name != USER:
            _made["why_not"] = f"uid {UID} is {entry.pw_name}'s"
            return
    except KeyError:
        subprocess.run(["useradd", "-u", str(UID), "-M", "-U", "-s", "/usr/sbin/nologin", USER],
                       check=True, capture_output=True)
        _made["user"] = True
    if not os.path.isdir(RUNTIME):
        os.makedirs("/run/user", mode=0o755, exist_ok=True)
        os.mkdir(RUNTIME, 0o700)
        _made["runtime"] = True
    gid = pwd.getpwnam(USER).pw_gid
    os.chown(RUNTIME, UID, gid)
    os.chmod(RUNTIME, 0o700)


def tearDownModule():
    if _made.get("runtime"):
        shutil.rmtree(RUNTIME, ignore_errors=True)
    if _made.get("user"):
        subprocess.run(["userdel", USER], capture_output=True)
        try:
            grp.getgrnam(USER)
            subprocess.run(["groupdel", USER], capture_output=True)
        except KeyError:
            pass


class Case(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("root's freeport is the one steered")
        if "why_not" in _made:
            self.skipTest(_made["why_not"])
        why_not = dockerd.ready()
        if why_not is not None:
            self.skipTest(why_not)
        self.assertTrue(FREEPORT, "FREEPORT names the built command")
        self.containers = dockerd.Containers()
        self.addCleanup(self.containers.remove_all)
        # A folder of the user's own, beside the runtime folder.
        self.folder = tempfile.mkdtemp(prefix="freeport-sockets-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        os.chown(self.folder, UID, pwd.getpwnam(USER).pw_gid)
        self.log = os.path.join(self.folder, "requests.log")

    def fake(self, mode, port, *paths, bound_by_root=False):
        """The user's stand-in engine on `paths` (as DOCKER_HOST names and in
        the user's runtime folder, by default); the environment that leads
        root's freeport to it."""
        if not paths:
            os.makedirs(f"{RUNTIME}/podman", exist_ok=True)
            os.chown(f"{RUNTIME}/podman", UID, pwd.getpwnam(USER).pw_gid)
            paths = (os.path.join(self.folder, "docker.sock"), f"{RUNTIME}/docker.sock",
                     f"{RUNTIME}/podman/podman.sock")
        args = [sys.executable, FAKE, self.log, USER, mode, str(port), *paths]
        if bound_by_root:
            args.append("--bound-by-root")
        engine = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)

        def end():
            engine.kill()
            engine.wait()
            engine.stdout.close()
            for path in paths:
                if os.path.lexists(path):
                    os.unlink(path)
        self.addCleanup(end)
        self.assertEqual(engine.stdout.readline(), "ready\n")
        for path in paths:
            self.assertEqual(os.stat(path).st_uid, 0 if bound_by_root else UID)
        return {"DOCKER_HOST": f"unix://{paths[0]}", "XDG_RUNTIME_DIR": RUNTIME}

    def asked(self):
        with open(self.log, "a+") as f:
            f.seek(0)
            return f.read().splitlines()

    def freeport(self, *args, env):
        environ = dict(os.environ, LANG="C.UTF-8", **env)
        environ.pop("LC_ALL", None)
        return subprocess.run([FREEPORT, *map(str, args)], capture_output=True, text=True,
                              timeout=120, env=environ)

    def free_port(self):
        for _ in range(100):
            port = random.randrange(20000, 40000)
            if bindable("127.0.0.1", port) and bindable("::1", port):
                return port
        self.fail("no free port found")

    def published(self):
        """A real container publishing a free port: docker-proxy holds it."""
        for _ in range(20):
            port = self.free_port()
            try:
                name, cid = self.containers.run("-p", f"{port}:80")
            except subprocess.CalledProcessError as e:
                if "already" in e.stderr or "in use" in e.stderr:
                    continue
                raise
            self.assertTrue(holders(port), "docker-proxy holds it")
            return name, cid, port
        self.fail("no port published")

    def assert_real_one_stopped(self, out, name, cid, port):
        self.assertEqual(out.returncode, 0, out)
        [entry] = json.loads(out.stdout)["ports"]
        self.assertTrue(entry["free"], entry)
        self.assertTrue(entry["owners"], entry)
        for owner in entry["owners"]:
            self.assertEqual((owner["name"], owner["result"]), ("docker-proxy", "ended"), owner)
            self.assertEqual(owner["container"],
                             {"id": cid[:12], "name": name, "image": dockerd.IMAGE}, owner)
        for word in FAKE_NAMES:
            self.assertNotIn(word, out.stdout)
        self.assertFalse(state(name)["Running"])
        self.assertTrue(bindable("127.0.0.1", port) and bindable("::1", port))


class UsersEngine(Case):
    def test_its_claim_on_a_real_containers_port_is_not_believed(self):
        name, cid, port = self.published()
        env = self.fake("claim", port)
        out = self.freeport("--json", port, env=env)
        self.assert_real_one_stopped(out, name, cid, port)
        self.assertEqual(self.asked(), [], "never asked about root's docker-proxy")

    def test_a_socket_of_roots_that_the_user_serves_is_not_believed(self):
        # Bound by root where root's freeport looks, listened on by the user:
        # the peer's credentials tell.
        name, cid, port = self.published()
        folder = tempfile.mkdtemp(prefix="freeport-sockets-root-")
        self.addCleanup(shutil.rmtree, folder, True)
        env = self.fake("claim", port, os.path.join(folder, "docker.sock"), bound_by_root=True)
        out = self.freeport("--json", port, env=env)
        self.assert_real_one_stopped(out, name, cid, port)
        self.assertEqual(self.asked(), [], "left as soon as its peer was seen")

    def test_one_that_stalls_does_not_keep_the_real_engine_from_being_asked(self):
        name, cid, port = self.published()
        env = self.fake("stall", port)
        out = self.freeport("--json", "-w", "3", port, env=env)
        self.assert_real_one_stopped(out, name, cid, port)

    def test_its_crash_loop_on_a_free_port_is_not_reported(self):
        port = self.free_port()
        env = self.fake("crashloop", port)
        out = self.freeport("--json", port, env=env)
        self.assertEqual(out.returncode, 0, out)
        self.assertEqual(json.loads(out.stdout),
                         {"ports": [{"port": port, "free": True, "owners": []}]})
        out = self.freeport(port, env=env)
        self.assertEqual((out.returncode, out.stdout), (0, f"{port}: free\n"), out)
        self.assertEqual(self.asked(), [], "a port no one holds is asked of root's engines")


CGROUP = "/sys/fs/cgroup/systemd"


class UsersBus(Case):
    """Root's own user unit (its process in user@0.service): root's bus for
    it is /run/user/0/bus, never the one the environment names."""

    def test_the_environments_bus_is_not_connected_to(self):
        if not os.path.isdir(CGROUP):
            self.skipTest("no name=systemd hierarchy (dockerd mounts it)")
        port = self.free_port()
        unit = f"freeport-sock-{os.getpid()}.service"
        folders = [f"{CGROUP}/user.slice", f"{CGROUP}/user.slice/user-0.slice",
                   f"{CGROUP}/user.slice/user-0.slice/user@0.service",
                   f"{CGROUP}/user.slice/user-0.slice/user@0.service/{unit}"]
        for folder in folders:
            if not os.path.isdir(folder):
                os.mkdir(folder)
                # Deepest first; one that others use stays.
                self.addCleanup(lambda f=folder: os.path.isdir(f) and os.rmdir(f))
        listener = subprocess.Popen(
            [sys.executable, "-c",
             "import socket, sys, time\n"
             "s = socket.socket(); s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen()\n"
             "print('ready', flush=True); time.sleep(600)", str(port)],
            stdout=subprocess.PIPE, text=True)

        def end():
            listener.kill()
            listener.wait()
            listener.stdout.close()
        self.addCleanup(end)
        self.assertEqual(listener.stdout.readline(), "ready\n")
        with open(f"{folders[-1]}/cgroup.procs", "w") as f:
            f.write(str(listener.pid))
        bus = os.path.join(self.folder, "bus")
        env = self.fake("bus", port, bus, f"{RUNTIME}/bus")
        env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={bus}"
        env["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={RUNTIME}/bus"
        out = self.freeport("--json", port, env=env)
        self.assertEqual(self.asked(), [], out)
        self.assertNotIn(self.folder, out.stdout + out.stderr)


if __name__ == "__main__":
    unittest.main()
