"""src/containers against a real Docker daemon: the publisher of a port is
found and stopped, and a user outside the docker group is told so."""

import json
import os
import random
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import dockerd
from dockerd import bindable

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from figures import figure  # noqa: E402

PROBE = os.environ.get("ENGINE_PROBE", "")


def probe(*args, exe=PROBE, prefix=()):
    out = subprocess.run([*prefix, exe, *map(str, args)], capture_output=True, text=True,
                         timeout=120)
    if out.returncode != 0:
        raise AssertionError(f"engine_probe {args}: {out.returncode} {out.stderr}")
    return json.loads(out.stdout)


def running(name):
    out = dockerd.docker("inspect", "-f", "{{.State.Running}}", name, check=False)
    return out.stdout.strip() == "true"


def listed(name):
    return dockerd.docker("ps", "-q", "--filter", f"name=^{name}$").stdout.strip() != ""


class Docker(unittest.TestCase):
    def setUp(self):
        why_not = dockerd.ready()
        if why_not is not None:
            self.skipTest(why_not)
        self.assertTrue(PROBE, "ENGINE_PROBE names the probe")
        self.containers = dockerd.Containers()
        self.addCleanup(self.containers.remove_all)

    def publish(self, mapping, *options):
        """A busybox httpd publishing mapping % port, on a port free on both
        loopbacks. Returns the port, name and full id."""
        for _ in range(20):
            port = random.randrange(20000, 40000)
            if not (bindable("127.0.0.1", port) and bindable("::1", port)):
                continue
            try:
                name, cid = self.containers.run("-p", mapping % port, *options)
            except subprocess.CalledProcessError as e:
                # Taken between our check and docker's bind: try another.
                if "already" in e.stderr or "in use" in e.stderr:
                    continue
                raise
            return port, name, cid
        self.fail("no free port found")

    def test_finds_the_publisher_of_that_address_and_protocol_only(self):
        port, name, cid = self.publish("127.0.0.1:%d:80")
        self.assertFalse(bindable("127.0.0.1", port), "docker-proxy holds the port")
        found = probe("find", port, "tcp", "127.0.0.1")
        self.assertEqual(found["status"], "Found", found)
        self.assertEqual(found["name"], name)
        self.assertEqual(found["image"], dockerd.IMAGE)
        self.assertEqual(found["id"], cid[:12])
        self.assertRegex(found["id"], r"^[0-9a-f]{12}$")
        self.assertEqual(found["socket"], dockerd.SOCKET)
        for protocol, host in [("udp", "127.0.0.1"), ("tcp", "0.0.0.0"), ("tcp", "::"),
                               ("tcp", "::1"), ("tcp", "127.0.0.2")]:
            with self.subTest(protocol=protocol, host=host):
                self.assertEqual(probe("find", port, protocol, host)["status"], "NotFound")

    def test_a_wildcard_publisher_is_found_from_either_family(self):
        port, name, cid = self.publish("%d:80")
        holders = subprocess.run(["ss", "-Hlntp", f"sport = :{port}"], capture_output=True,
                                 text=True).stdout
        for line in holders.splitlines():
            figure(f"docker-proxy for -p {port}:80: {' '.join(line.split())}")
        for host in ["0.0.0.0", "::", "[::]"]:
            with self.subTest(host=host):
                found = probe("find", port, "tcp", host)
                self.assertEqual((found["status"], found.get("name")), ("Found", name), found)

    def test_stopping_frees_the_port_and_a_second_stop_is_no_failure(self):
        port, name, cid = self.publish("127.0.0.1:%d:80")
        found = probe("find", port, "tcp", "127.0.0.1")
        stop = probe("stop", found["socket"], found["id"], 0)
        self.assertEqual(stop, {"stopped": True, "detail": "stopped"})
        self.assertTrue(bindable("127.0.0.1", port), "the engine freed the port")
        self.assertFalse(listed(name))
        self.assertEqual(probe("find", port, "tcp", "127.0.0.1")["status"], "NotFound")
        self.assertEqual(probe("stop", found["socket"], found["id"], 0),
                         {"stopped": True, "detail": "already stopped"})

    def test_a_stopped_container_stays_stopped_whatever_its_restart_policy(self):
        port, name, cid = self.publish("127.0.0.1:%d:80", "--restart", "always")
        found = probe("find", port, "tcp", "127.0.0.1")
        self.assertTrue(probe("stop", found["socket"], found["id"], 0)["stopped"])
        # Time for a restart policy to act, were it going to.
        time.sleep(3)
        self.assertFalse(running(name))
        self.assertTrue(bindable("127.0.0.1", port))

    def test_a_user_outside_the_docker_group_is_denied_and_nothing_stops(self):
        port, name, cid = self.publish("127.0.0.1:%d:80")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        os.chmod(folder, 0o755)
        exe = os.path.join(folder, "engine_probe")
        shutil.copy(PROBE, exe)
        os.chmod(exe, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
        nobody = ["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"]
        found = probe("find", port, "tcp", "127.0.0.1", exe=exe, prefix=nobody)
        self.assertEqual(found["status"], "Denied", found)
        self.assertIn(dockerd.SOCKET, found["detail"])
        stop = probe("stop", dockerd.SOCKET, cid[:12], 0, exe=exe, prefix=nobody)
        self.assertFalse(stop["stopped"], stop)
        self.assertTrue(running(name))
        self.assertFalse(bindable("127.0.0.1", port))

    def test_a_socket_with_no_engine_behind_it_is_no_engine(self):
        port, name, cid = self.publish("127.0.0.1:%d:80")
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        stale = os.path.join(folder, "stale.sock")
        with socket.socket(socket.AF_UNIX) as s:
            s.bind(stale)
        for path in [os.path.join(folder, "none.sock"), stale]:
            with self.subTest(path=path):
                found = probe("find", port, "tcp", "127.0.0.1", path)
                self.assertEqual(found["status"], "NoEngine", found)
                self.assertFalse(probe("stop", path, cid[:12], 0)["stopped"])
        self.assertTrue(running(name))


if __name__ == "__main__":
    unittest.main()
