"""The freeport command line against rootful Podman: the monitor (conmon) that
holds a published port, and a container's own process on the host's
network, are never ended; their container is stopped through Podman's API,
which is asked without the publish filter that Podman 4 refuses. Without
the API nothing is ended, and the advice names Podman."""

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import podman
from dockerd import bindable
from test_freeport import HIDE_DOCKER, alive, holders

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from figures import figure  # noqa: E402

FREEPORT = os.environ.get("FREEPORT", "")
LOG = os.environ.get("FREEPORT_PODMAN_LOG", os.path.join(tempfile.gettempdir(), "podman.log"))

# Runs the command after it with Podman's API socket hidden (it is /dev/null
# there): no Podman engine answers.
HIDE_PODMAN = HIDE_DOCKER.replace('"/var/run/docker.sock"', repr(podman.SOCKET))

_service = []


def setUpModule():
    why_not = podman.ready()
    if why_not is None:
        _service.append(podman.Service(LOG))
    else:
        _service.append(why_not)


def tearDownModule():
    if _service and isinstance(_service[0], podman.Service):
        _service[0].close()


def comm(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


class Case(unittest.TestCase):
    def setUp(self):
        if not _service or isinstance(_service[0], str):
            self.skipTest(_service[0] if _service else "podman cannot run")
        self.assertTrue(FREEPORT, "FREEPORT names the built command")
        self.containers = podman.Containers()
        self.addCleanup(self.containers.remove_all)

    def freeport(self, *args, prefix=()):
        environ = dict(os.environ, LANG="C.UTF-8")
        environ.pop("DOCKER_HOST", None)
        started = time.monotonic()
        out = subprocess.run([*prefix, FREEPORT, *map(str, args)], capture_output=True,
                             text=True, timeout=180, env=environ)
        return out, time.monotonic() - started

    def free_port(self):
        for _ in range(100):
            port = random.randrange(20000, 40000)
            if bindable("127.0.0.1", port) and bindable("::1", port):
                return port
        self.fail("no free port found")

    def wait_held(self, port):
        for _ in range(200):
            if holders(port):
                return holders(port)
            time.sleep(0.05)
        self.fail(f"nothing holds {port}")

    def published(self):
        port = self.free_port()
        name, cid = self.containers.run("-p", f"{port}:80")
        [monitor] = self.wait_held(port)
        self.assertEqual(comm(monitor), "conmon", "Podman's monitor holds the port")
        return port, name, cid, monitor

    def on_host_network(self):
        port = self.free_port()
        name, cid = self.containers.run(
            "--network", "host",
            command=("/bin/busybox", "httpd", "-f", "-p", f"127.0.0.1:{port}"))
        [pid] = self.wait_held(port)
        with open(f"/proc/{pid}/cgroup") as f:
            self.assertIn(f"libpod-{cid}", f.read(), "the container's own process holds it")
        return port, name, cid, pid


class RootfulPodman(Case):
    def test_the_monitors_container_is_stopped_and_the_port_freed(self):
        port, name, cid, monitor = self.published()
        out, took = self.freeport("--json", port)
        figure(f"freeport PORT on a rootful Podman container (conmon holds it): "
               f"{took * 1000:.0f} ms")
        self.assertEqual(out.returncode, 0, out)
        [entry] = json.loads(out.stdout)["ports"]
        self.assertTrue(entry["free"], entry)
        self.assertTrue(entry["owners"])
        for owner in entry["owners"]:
            self.assertEqual((owner["pid"], owner["name"], owner["result"]),
                             (monitor, "conmon", "ended"), owner)
            self.assertEqual((owner["container"]["id"], owner["container"]["name"]),
                             (cid[:12], name))
        running, _ = podman.state(name)
        self.assertFalse(running, "the container stopped, not only its monitor")
        self.assertTrue(bindable("127.0.0.1", port) and bindable("::1", port))

    def test_without_the_api_the_monitor_is_left_and_podman_named(self):
        port, name, cid, monitor = self.published()
        out, _ = self.freeport(port, prefix=[sys.executable, "-c", HIDE_PODMAN])
        self.assertEqual(out.returncode, 1, out)
        self.assertIn("no Podman engine answers", out.stdout)
        self.assertIn("podman stop NAME", out.stdout)
        self.assertNotIn("docker stop", out.stdout)
        self.assertTrue(alive(monitor))
        self.assertTrue(podman.state(name)[0])
        self.assertFalse(bindable("127.0.0.1", port))

    def test_a_host_network_container_is_stopped_by_its_id(self):
        port, name, cid, pid = self.on_host_network()
        out, took = self.freeport(port)
        figure(f"freeport PORT on a --network host Podman container: {took * 1000:.0f} ms")
        self.assertEqual(out.returncode, 0, out)
        self.assertIn(f"container {name} (image localhost/{podman.IMAGE}, id {cid[:12]}) stopped",
                      out.stdout)
        self.assertFalse(podman.state(name)[0])
        self.assertTrue(bindable("127.0.0.1", port))

    def test_a_host_network_container_without_the_api_is_left_running(self):
        port, name, cid, pid = self.on_host_network()
        out, _ = self.freeport(port, prefix=[sys.executable, "-c", HIDE_PODMAN])
        self.assertEqual(out.returncode, 1, out)
        self.assertIn(f"stop it by hand: podman stop {cid[:12]}", out.stdout)
        self.assertTrue(alive(pid))
        self.assertTrue(podman.state(name)[0])

    def crash_loop(self):
        """A container that exits at once, `--restart always`, on a loopback
        port: Podman starts it again as soon as its cleanup runs, so the port
        is now free (the container "stopped" between two runs), now held by
        Podman itself or by conmon as it starts again."""
        port = self.free_port()
        name, cid = self.containers.run("--restart", "always", "-p", f"127.0.0.1:{port}:80",
                                        command=("/bin/busybox", "sh", "-c", "exit 3"))
        deadline = time.monotonic() + 60
        while restarts(name) < 3:
            self.assertLess(time.monotonic(), deadline, f"{name} never loops")
            time.sleep(0.1)
        return name, cid, port

    def test_a_crash_loop_is_named_by_a_dry_run_whenever_it_is_asked(self):
        # Free at the first look about half the time: each run must still
        # call the port in use and end nothing.
        name, cid, port = self.crash_loop()
        for _ in range(12):
            out, _ = self.freeport("-n", port)
            self.assertEqual(out.returncode, 1, out)
            self.assertIn(f"container {name} (image localhost/{podman.IMAGE}, id {cid[:12]})",
                          out.stdout)
            self.assertTrue(out.stdout.endswith(f"{port}: in use\n"), out.stdout)
            time.sleep(random.uniform(0, 0.3))
        before = restarts(name)
        time.sleep(1.5)
        self.assertGreater(restarts(name), before, "still looping: nothing was stopped")

    def test_a_crash_loop_is_stopped_for_good_wherever_a_run_finds_it(self):
        # Between two runs, or held by Podman or conmon as it starts again:
        # the container is stopped (Podman 4 starts it again after a stop
        # that meets it between two runs), nothing is killed, and the port
        # stays bindable.
        name, cid, port = self.crash_loop()
        for turn in range(6):
            if turn:
                podman.podman("start", name)
                time.sleep(random.uniform(0.5, 1.5))
            out, took = self.freeport("--json", "-w", "30", port)
            figure(f"freeport PORT on a Podman crash loop: {took:.2f} s")
            self.assertEqual(out.returncode, 0, out)
            [entry] = json.loads(out.stdout)["ports"]
            self.assertTrue(entry["free"], entry)
            self.assertNotIn("enginesNotAsked", entry)
            self.assertTrue(entry["owners"], entry)
            for owner in entry["owners"]:
                self.assertEqual((owner["result"], (owner["container"] or {}).get("name")),
                                 ("ended", name), entry)
                self.assertIn(owner["name"], (None, "conmon", "podman", "runc", "crun"), owner)
            count = restarts(name)
            until = time.monotonic() + 2
            while time.monotonic() < until:
                self.assertTrue(bindable("127.0.0.1", port), podman.state(name))
                time.sleep(0.05)
            self.assertFalse(podman.state(name)[0])
            self.assertEqual(restarts(name), count, "never started again")

    def test_a_free_port_beside_a_crash_loop_is_free(self):
        # Podman 4 refuses to be asked for restarting containers; what it
        # says of those stopped and running is its answer.
        self.crash_loop()
        port = self.free_port()
        out, _ = self.freeport("--json", port)
        self.assertEqual(out.returncode, 0, out)
        self.assertEqual(json.loads(out.stdout),
                         {"ports": [{"port": port, "free": True, "owners": []}]})


def restarts(name):
    return int(podman.podman("inspect", "-f", "{{.RestartCount}}", name).stdout.strip())


class RootlessPodman(unittest.TestCase):
    """A user's own rootless Podman: rootlessport holds the port; freeport run
    by that user asks the user's engine before the system's, which refuse it."""

    @classmethod
    def setUpClass(cls):
        cls.user = None
        if not _service or isinstance(_service[0], str):
            return
        cls.user = podman.Rootless()
        why_not = cls.user.ready()
        if why_not:
            cls.user.close()
            cls.why_not, cls.user = why_not, None

    @classmethod
    def tearDownClass(cls):
        if cls.user:
            cls.user.close()

    def setUp(self):
        if not self.user:
            self.skipTest(getattr(self, "why_not", "podman cannot run"))
        self.names = []
        self.addCleanup(self.remove_all)
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        self.exe = os.path.join(folder, "freeport")
        shutil.copy(FREEPORT, self.exe)
        os.chmod(self.exe, 0o755)

    def remove_all(self):
        for name in self.names:
            self.user.podman("rm", "-f", "-t", "0", name, check=False)

    def published(self):
        for _ in range(20):
            port = random.randrange(20000, 40000)
            if not (bindable("127.0.0.1", port) and bindable("::1", port)):
                continue
            name = f"freeport-test-{os.getpid()}-{random.randrange(1 << 32):08x}"
            self.names.append(name)
            self.user.podman("run", "-d", "--name", name, "-p", f"{port}:80", podman.IMAGE,
                             "/bin/busybox", "httpd", "-f", "-p", "80")
            for _ in range(200):
                if holders(port):
                    [forwarder] = holders(port)
                    self.assertEqual(comm(forwarder), "rootlessport")
                    return port, name, forwarder
                time.sleep(0.05)
        self.fail("no port published")

    def running(self, name):
        out = self.user.podman("inspect", "-f", "{{.State.Running}}", name)
        return out.stdout.strip() == "true"

    def freeport(self, *args):
        return subprocess.run([*self.user.prefix(), self.exe, *map(str, args)],
                              capture_output=True, text=True, timeout=180, cwd="/")

    def test_the_users_own_engine_stops_the_container(self):
        self.user.start_service(LOG)
        port, name, forwarder = self.published()
        out = self.freeport("--json", port)
        self.assertEqual(out.returncode, 0, out)
        [entry] = json.loads(out.stdout)["ports"]
        self.assertTrue(entry["free"], entry)
        for owner in entry["owners"]:
            self.assertEqual((owner["name"], owner["result"], owner["container"]["name"]),
                             ("rootlessport", "ended", name), owner)
        self.assertFalse(self.running(name))
        self.assertTrue(bindable("127.0.0.1", port))

    def test_without_the_users_engine_nothing_is_ended_and_podman_named(self):
        self.user.stop_service()
        if podman.answers(self.user.socket):
            self.skipTest("a rootless Podman service of another runs for this user")
        port, name, forwarder = self.published()
        out = self.freeport(port)
        self.assertEqual(out.returncode, 1, out)
        self.assertIn("podman stop NAME", out.stdout)
        self.assertNotIn("docker stop", out.stdout)
        self.assertTrue(alive(forwarder))
        self.assertTrue(self.running(name))

    def test_roots_freeport_leaves_a_users_forwarder_and_names_the_user(self):
        # Root's engines answer for root's containers alone: that none of
        # them publishes the port says nothing of the user's.
        self.user.stop_service()
        if podman.answers(self.user.socket):
            self.skipTest("a rootless Podman service of another runs for this user")
        port, name, forwarder = self.published()
        environ = {k: v for k, v in os.environ.items()
                   if k not in ("DOCKER_HOST", "XDG_RUNTIME_DIR")}
        out = subprocess.run([FREEPORT, "--json", str(port)], capture_output=True, text=True,
                             timeout=180, env=dict(environ, LANG="C.UTF-8"))
        self.assertEqual(out.returncode, 1, out)
        [entry] = json.loads(out.stdout)["ports"]
        self.assertFalse(entry["free"], entry)
        [owner] = entry["owners"]
        self.assertEqual((owner["pid"], owner["result"]), (forwarder, "failed"), owner)
        self.assertIn(f"as user {self.user.uid}", owner["error"])
        self.assertIn("podman stop NAME", owner["error"])
        self.assertTrue(alive(forwarder))
        self.assertTrue(self.running(name))
        self.assertFalse(bindable("127.0.0.1", port))


if __name__ == "__main__":
    unittest.main()
