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
import threading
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


class StandInEngine:
    """An engine of the test's own on a Unix socket in a temporary folder:
    each connection is answered with `reply`, as fast as it is read."""

    def __init__(self, reply):
        self.folder = tempfile.mkdtemp(prefix="freeport-engine-")
        self.path = os.path.join(self.folder, "docker.sock")
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(4)
        self.reply = reply
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn:
                conn.recv(65536)
                try:
                    conn.sendall(self.reply)
                except OSError:
                    pass  # the client gave up on it: that is the point

    def close(self):
        self.server.shutdown(socket.SHUT_RDWR)
        self.server.close()
        self.thread.join(10)
        shutil.rmtree(self.folder, ignore_errors=True)


def sanitized(program):
    with open(program, "rb") as f:
        return b"__asan_init" in f.read()


def ok(body):
    return b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)


class HostileEngine(unittest.TestCase):
    """A reply made to cost memory is refused as a failure that says why,
    before it is decoded: the probe stays within a few MB of the 4 MB it may
    read. Each reply here cost 128 to 305 MB before."""

    CASES = [
        ("a million empty headers",
         b"HTTP/1.1 200 OK\r\n" + b"X:\r\n" * 1000000 + b"Content-Length: 2\r\n\r\n[]",
         "more than 64 headers"),
        ("a header line that never ends", b"HTTP/1.1 200 OK\r\nX: " + b"a" * 4000000,
         "a header line longer than 8192 bytes"),
        ("4 MB of opened lists", ok(b"[" * 4000000), "nested deeper than 32 levels"),
        ("2 MB of nested lists, closed",
         ok(b"[" * 1000000 + b"]" * 1000000), "nested deeper than 32 levels"),
        ("1.4 million empty objects", ok(b"[" + b"{}," * 1390000 + b"{}]"),
         "made of more than 200000 values"),
    ]

    def test_a_reply_made_to_cost_memory_is_refused_and_said(self):
        self.assertTrue(PROBE, "ENGINE_PROBE names the probe")
        for name, reply, words in self.CASES:
            with self.subTest(name):
                engine = StandInEngine(reply)
                self.addCleanup(engine.close)
                got = probe("find", 8080, "tcp", "0.0.0.0", engine.path)
                peak = got["peakKb"]
                self.assertEqual(got["status"], "Failed", got)
                self.assertIn(words, got["detail"])
                # The sanitizer's own shadow and quarantine are no measure.
                if not sanitized(PROBE):
                    self.assertLess(peak, 32 * 1024, f"{name}: {peak} KB at the peak")
                    figure(f"engine_probe, {name}: {peak} KB at the peak")


if __name__ == "__main__":
    unittest.main()
