"""The freeport command line against a real Docker daemon: a published port is
freed by stopping its container through the engine, never by signalling
docker-proxy; a user who may not ask the engine ends nothing."""

import grp
import json
import os
import random
import shutil
import signal
import socket
import stat
import statistics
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

FREEPORT = os.environ.get("FREEPORT", "")
STRACE = shutil.which("strace")
ID = r"[0-9a-f]{12}"


def state(name):
    out = dockerd.docker("inspect", "-f", "{{json .State}}", name)
    return json.loads(out.stdout)


def listed(name):
    return dockerd.docker("ps", "-q", "--filter", f"name=^{name}$").stdout.strip() != ""


def holders(port):
    """The PIDs ss shows on the port's listening TCP sockets (as root)."""
    out = subprocess.run(["ss", "-Hlntp", f"sport = :{port}"], capture_output=True, text=True,
                         check=True).stdout
    pids = set()
    for part in out.split("pid=")[1:]:
        pids.add(int(part.split(",")[0]))
    return pids


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            # A zombie has ended, whoever has yet to reap it.
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def events(cid, since, until):
    """The engine's events for the container between two Unix times: actions
    with their signal, such as "kill 15", "die", "stop"."""
    out = dockerd.docker("events", "--since", f"{since:.3f}", "--until", f"{until:.3f}",
                         "--filter", f"container={cid}", "--format",
                         "{{.Action}} {{index .Actor.Attributes \"signal\"}}")
    return [line.strip() for line in out.stdout.splitlines() if line.strip()]


class EngineRecorder:
    """A Unix socket in front of the real engine that passes every exchange
    through and keeps each request's first line: what freeport asked."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "engine.sock")
        self.requests = []
        self._lock = threading.Lock()
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(self.path)
        self._server.listen(16)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def close(self):
        self._server.close()

    def before(self, request_line):
        """Called with each request's first line before it goes on."""

    def stops(self):
        with self._lock:
            return [r for r in self.requests if r.startswith("POST ") and "/stop" in r]

    def _serve(self):
        while True:
            try:
                client, _ = self._server.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    def _relay(self, client):
        upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            upstream.connect(dockerd.SOCKET)
        except OSError:
            client.close()
            return
        sent = bytearray()

        def down():
            while data := upstream.recv(65536):
                client.sendall(data)
            client.shutdown(socket.SHUT_WR)

        back = threading.Thread(target=down, daemon=True)
        back.start()
        recorded = False
        try:
            while data := client.recv(65536):
                sent += data
                # Kept before it goes on: freeport may not have its answer
                # (and exit) before its request is on record.
                if not recorded and b"\r\n" in sent:
                    recorded = True
                    line = bytes(sent).split(b"\r\n", 1)[0].decode("latin-1")
                    with self._lock:
                        self.requests.append(line)
                    self.before(line)
                upstream.sendall(data)
            upstream.shutdown(socket.SHUT_WR)
            back.join(60)
        except OSError:
            pass
        finally:
            client.close()
            upstream.close()


class HungEngine:
    """An engine that never finishes its answer: it sends `reply` one byte at
    a time, `pace` seconds apart, over and over, to every connection."""

    def __init__(self, folder, reply, pace):
        self.path = os.path.join(folder, "hung.sock")
        self.connections = 0
        self._reply = reply
        self._pace = pace
        self._done = threading.Event()
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(self.path)
        self._server.listen(16)
        threading.Thread(target=self._serve, daemon=True).start()

    def close(self):
        self._done.set()
        self._server.close()

    def _serve(self):
        while True:
            try:
                client, _ = self._server.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._trickle, args=(client,), daemon=True).start()

    def _trickle(self, client):
        with client:
            at = 0
            while not self._done.is_set():
                try:
                    client.send(self._reply[at:at + 1])
                except OSError:
                    return
                at = (at + 1) % len(self._reply)
                self._done.wait(self._pace)


DOCKER_PROXY = shutil.which("docker-proxy") or "/usr/sbin/docker-proxy"

# Runs the command after it in a mount namespace of its own where the
# Docker daemon's socket is /dev/null: to it, no daemon is there.
HIDE_DOCKER = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS, MS_REC, MS_PRIVATE, MS_BIND = 0x20000, 0x4000, 1 << 18, 4096
if libc.unshare(CLONE_NEWNS) != 0:
    sys.exit("unshare: " + os.strerror(ctypes.get_errno()))
if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
    sys.exit("mount: " + os.strerror(ctypes.get_errno()))
if libc.mount(b"/dev/null", os.path.realpath("/var/run/docker.sock").encode(), None, MS_BIND,
              None) != 0:
    sys.exit("bind: " + os.strerror(ctypes.get_errno()))
os.execv(sys.argv[1], sys.argv[1:])
"""


class Case(unittest.TestCase):
    def setUp(self):
        why_not = dockerd.ready()
        if why_not is not None:
            self.skipTest(why_not)
        self.assertTrue(FREEPORT, "FREEPORT names the built command")
        self.containers = dockerd.Containers()
        self.addCleanup(self.containers.remove_all)

    def free_port(self, taken=()):
        for _ in range(100):
            port = random.randrange(20000, 40000)
            if port not in taken and bindable("127.0.0.1", port) and bindable("::1", port):
                return port
        self.fail("no free port found")

    def serve(self, ports=1, options=(), command=None, tag=""):
        """A busybox container publishing `ports` free host ports on both
        families' wildcards; its name, full id and the host ports."""
        for _ in range(20):
            chosen = []
            for _ in range(ports):
                chosen.append(self.free_port(chosen))
            publish = []
            for i, port in enumerate(chosen):
                publish += ["-p", f"{port}:{80 + i}"]
            extra = {} if command is None else {"command": command}
            try:
                name, cid = self.containers.run(*publish, *options, **extra, tag=tag)
            except subprocess.CalledProcessError as e:
                # Taken between our look and docker's bind: try others.
                if "already" in e.stderr or "in use" in e.stderr:
                    continue
                raise
            for port in chosen:
                self.assertFalse(bindable("127.0.0.1", port), "docker-proxy holds the port")
            return name, cid, chosen
        self.fail("no free ports found")

    def freeport(self, *args, prefix=(), exe=None, env=None):
        environ = dict(os.environ)
        environ.pop("DOCKER_HOST", None)
        environ["LANG"] = "C.UTF-8"
        environ.pop("LC_ALL", None)
        environ.pop("LC_MESSAGES", None)
        environ.update(env or {})
        started = time.monotonic()
        out = subprocess.run([*prefix, exe or FREEPORT, *map(str, args)], capture_output=True,
                             text=True, timeout=120, env=environ)
        return out, time.monotonic() - started

    def orphan_proxy(self, port):
        """A docker-proxy of our own on 127.0.0.1:PORT that no container is
        behind, as one left over by a daemon that went away."""
        ready_r, ready_w = os.pipe()
        # It tells its parent it is listening on descriptor 3.
        proxy = subprocess.Popen(
            [DOCKER_PROXY, "-proto", "tcp", "-host-ip", "127.0.0.1", "-host-port", str(port),
             "-container-ip", "127.0.0.1", "-container-port", "9"],
            close_fds=False, preexec_fn=lambda: os.dup2(ready_w, 3),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(ready_w)

        def end():
            if proxy.poll() is None:
                proxy.kill()
            proxy.wait()
        self.addCleanup(end)
        with os.fdopen(ready_r, "rb") as ready:
            self.assertEqual(ready.read(2), b"0\n", "docker-proxy listens")
        self.assertEqual(holders(port), {proxy.pid})
        return proxy

    def hung_engine(self, reply, pace):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        engine = HungEngine(folder, reply, pace)
        self.addCleanup(engine.close)
        return engine, {"DOCKER_HOST": f"unix://{engine.path}"}

    def recorder(self, kind=None):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        engine = (kind or EngineRecorder)(folder)
        self.addCleanup(engine.close)
        return engine, {"DOCKER_HOST": f"unix://{engine.path}"}

    def private_copy(self):
        """freeport where any user may run it."""
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        exe = os.path.join(folder, "freeport")
        shutil.copy(FREEPORT, exe)
        os.chmod(exe, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
        return exe

    def assert_stopped_by_engine(self, name, cid, since, until):
        now = state(name)
        self.assertFalse(now["Running"], now)
        self.assertFalse(listed(name))
        actions = events(cid, since, until)
        self.assertEqual(actions.count("stop"), 1, actions)
        return now, actions


class PublishedPort(Case):
    def test_the_container_is_stopped_and_named_and_the_port_freed(self):
        name, cid, [port] = self.serve()
        proxies = holders(port)
        self.assertEqual(len(proxies), 2, "one docker-proxy per address family")
        engine, env = self.recorder()
        since = time.time()
        out, took = self.freeport(port, env=env)
        free4, free6 = bindable("127.0.0.1", port), bindable("::1", port)
        until = time.time() + 1
        figure(f"freeport PORT stopping a container (t=0), as root: {took * 1000:.0f} ms")
        self.assertEqual(out.returncode, 0, out)
        self.assertTrue(free4 and free6, "bindable on both loopbacks when freeport returns")
        lines = out.stdout.splitlines()
        stopped = f"container {name} (image {dockerd.IMAGE}, id {cid[:12]}) stopped"
        self.assertEqual(sum(stopped in line for line in lines), 2, out.stdout)
        for local in [f"0.0.0.0:{port}", f"[::]:{port}"]:
            self.assertTrue(any(f"{port}/TCP {local} " in line and stopped in line
                                for line in lines), out.stdout)
        self.assertEqual(lines[-1], f"{port}: free")
        self.assertEqual(out.stderr, "")
        self.assertEqual(len(engine.stops()), 1, engine.requests)
        self.assertIn(f"/containers/{cid[:12]}/stop?t=0 ", engine.stops()[0])
        now, actions = self.assert_stopped_by_engine(name, cid, since, until)
        # t=0: the engine's SIGKILL, not an exit of the container's own.
        self.assertEqual(now["ExitCode"], 137, now)
        self.assertIn("kill 9", actions)
        # The proxies went with the container.
        self.assertFalse(any(alive(pid) for pid in proxies))

    def test_json_gives_each_forwarder_its_container_and_ended(self):
        name, cid, [port] = self.serve()
        proxies = holders(port)
        out, _ = self.freeport("--json", port)
        self.assertEqual(out.returncode, 0, out)
        [entry] = json.loads(out.stdout)["ports"]
        self.assertEqual((entry["port"], entry["free"]), (port, True))
        self.assertEqual({o["local"] for o in entry["owners"]},
                         {f"0.0.0.0:{port}", f"[::]:{port}"})
        self.assertEqual({o["pid"] for o in entry["owners"]}, proxies)
        for owner in entry["owners"]:
            self.assertEqual(owner["name"], "docker-proxy")
            self.assertEqual(owner["result"], "ended", owner)
            self.assertIsNone(owner["error"])
            self.assertEqual(owner["container"],
                             {"id": cid[:12], "name": name, "image": dockerd.IMAGE})
        self.assertTrue(bindable("127.0.0.1", port))
        self.assertFalse(listed(name))

    @unittest.skipUnless(STRACE, "no strace")
    def test_docker_proxy_gets_no_signal_from_freeport(self):
        name, cid, [port] = self.serve()
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        trace = os.path.join(folder, "trace")
        out, _ = self.freeport(
            "--json", port,
            prefix=[STRACE, "-f", "-qq", "-o", trace, "-e", "signal=none", "-e",
                    "trace=kill,tkill,tgkill,pidfd_send_signal,rt_sigqueueinfo,"
                    "rt_tgsigqueueinfo,pidfd_open"],
            # The leak checker cannot work under a tracer.
            env={"ASAN_OPTIONS": "detect_leaks=0"})
        self.assertEqual(out.returncode, 0, out)
        with open(trace) as f:
            calls = f.read()
        # Its only holders are the proxies: freeport has no one to signal.
        for call in ["kill(", "pidfd_send_signal(", "sigqueueinfo("]:
            self.assertNotIn(call, calls)
        self.assertNotIn("pidfd_open(", calls, "no hold is taken on a forwarder")
        self.assertFalse(state(name)["Running"])
        for owner in json.loads(out.stdout)["ports"][0]["owners"]:
            self.assertEqual((owner["result"], owner["container"]["id"]), ("ended", cid[:12]))

    def test_a_restart_policy_does_not_bring_it_back(self):
        name, cid, [port] = self.serve(options=("--restart", "always"))
        out, _ = self.freeport(port)
        self.assertEqual(out.returncode, 0, out)
        # Time for the restart policy to act, were it going to.
        time.sleep(3)
        now = state(name)
        self.assertFalse(now["Running"], now)
        self.assertFalse(listed(name))
        self.assertEqual(dockerd.docker("inspect", "-f", "{{.RestartCount}}", name).stdout.strip(),
                         "0")
        self.assertTrue(bindable("127.0.0.1", port) and bindable("::1", port))

    def test_a_dry_run_names_the_container_and_stops_nothing(self):
        name, cid, [port] = self.serve()
        proxies = holders(port)
        engine, env = self.recorder()
        out, _ = self.freeport("--dry-run", port, env=env)
        self.assertEqual(out.returncode, 1, out)
        held = f"container {name} (image {dockerd.IMAGE}, id {cid[:12]}) holds the port"
        self.assertEqual(sum(held in line for line in out.stdout.splitlines()), 2, out.stdout)
        # A dry run judges nothing: the port is in use, not still in use.
        self.assertIn(f"{port}: in use", out.stdout.splitlines())
        out, _ = self.freeport("--dry-run", "--json", port, env=env)
        self.assertEqual(out.returncode, 1, out)
        for owner in json.loads(out.stdout)["ports"][0]["owners"]:
            self.assertEqual(owner["result"], "listed", owner)
            self.assertEqual(owner["container"]["id"], cid[:12])
        self.assertEqual(engine.stops(), [])
        self.assertTrue(state(name)["Running"])
        self.assertTrue(all(alive(pid) for pid in proxies))
        self.assertFalse(bindable("127.0.0.1", port))

    def test_two_ports_of_one_container_take_one_stop(self):
        name, cid, ports = self.serve(ports=2)
        engine, env = self.recorder()
        since = time.time()
        out, took = self.freeport("--json", *ports, env=env)
        until = time.time() + 1
        figure(f"freeport P1 P2 of one container (t=0): {took * 1000:.0f} ms")
        self.assertEqual(out.returncode, 0, out)
        report = json.loads(out.stdout)["ports"]
        self.assertEqual([(p["port"], p["free"]) for p in report], [(p, True) for p in ports])
        owners = [o for p in report for o in p["owners"]]
        self.assertEqual(len(owners), 4, owners)
        self.assertEqual({(o["result"], o["container"]["id"]) for o in owners},
                         {("ended", cid[:12])})
        self.assertEqual(len(engine.stops()), 1, engine.requests)
        self.assert_stopped_by_engine(name, cid, since, until)
        for port in ports:
            self.assertTrue(bindable("127.0.0.1", port) and bindable("::1", port))

    def test_two_containers_on_one_port_each_found_by_its_address(self):
        for _ in range(20):
            port = self.free_port()
            try:
                four = self.containers.run("-p", f"127.0.0.1:{port}:80")
                six = self.containers.run("-p", f"[::1]:{port}:80")
                break
            except subprocess.CalledProcessError as e:
                if "already" in e.stderr or "in use" in e.stderr:
                    self.containers.remove_all()
                    continue
                raise
        else:
            self.fail("no free port found")
        engine, env = self.recorder()
        out, _ = self.freeport("--json", port, env=env)
        self.assertEqual(out.returncode, 0, out)
        [entry] = json.loads(out.stdout)["ports"]
        self.assertTrue(entry["free"])
        found = {o["local"]: (o["result"], o["container"]["name"]) for o in entry["owners"]}
        self.assertEqual(found, {f"127.0.0.1:{port}": ("ended", four[0]),
                                 f"[::1]:{port}": ("ended", six[0])})
        self.assertEqual(sorted(engine.stops()),
                         sorted(f"POST /containers/{cid[:12]}/stop?t=0 HTTP/1.1"
                                for _, cid in [four, six]))
        self.assertFalse(state(four[0])["Running"] or state(six[0])["Running"])

    def test_graceful_gives_a_container_that_ignores_term_its_seconds(self):
        command = ("/bin/busybox", "sh", "-c", "trap '' TERM; exec /bin/busybox httpd -f -p 80")
        name, cid, [port] = self.serve(command=command)
        # The container's first process really ignores SIGTERM.
        with open(f"/proc/{state(name)['Pid']}/status") as f:
            ignored = next(int(line.split()[1], 16) for line in f if line.startswith("SigIgn:"))
        self.assertTrue(ignored & (1 << (15 - 1)), f"SigIgn {ignored:x}")
        engine, env = self.recorder()
        since = time.time()
        out, took = self.freeport("--graceful", "2", port, env=env)
        until = time.time() + 1
        figure(f"freeport --graceful 2 on a container ignoring SIGTERM: {took:.2f} s")
        self.assertEqual(out.returncode, 0, out)
        self.assertGreaterEqual(took, 1.5)
        self.assertLess(took, 15)
        self.assertIn(f"/containers/{cid[:12]}/stop?t=2 ", engine.stops()[0])
        self.assertEqual(len(engine.stops()), 1, engine.requests)
        now, actions = self.assert_stopped_by_engine(name, cid, since, until)
        # Asked first, then killed when its seconds were over.
        self.assertEqual([a for a in actions if a.startswith("kill")], ["kill 15", "kill 9"])
        self.assertEqual(now["ExitCode"], 137, now)
        self.assertTrue(bindable("127.0.0.1", port))

    def test_a_grace_beyond_the_wait_is_cut_to_what_the_wait_leaves(self):
        command = ("/bin/busybox", "sh", "-c", "trap '' TERM; exec /bin/busybox httpd -f -p 80")
        name, cid, [port] = self.serve(command=command)
        engine, env = self.recorder()
        out, took = self.freeport("--graceful", "20", "--wait", "1", port, env=env)
        figure(f"freeport -g 20 -w 1 on a container ignoring SIGTERM: {took:.2f} s")
        self.assertEqual(out.returncode, 0, out)
        # The wait leaves no whole second for a grace before the kill.
        self.assertEqual(len(engine.stops()), 1, engine.requests)
        self.assertIn(f"/containers/{cid[:12]}/stop?t=0 ", engine.stops()[0])
        self.assertFalse(state(name)["Running"])
        self.assertTrue(bindable("127.0.0.1", port))

    def test_time_to_stop_a_container(self):
        times = []
        for _ in range(5):
            name, cid, [port] = self.serve()
            out, took = self.freeport("-q", port)
            self.assertEqual(out.returncode, 0, out)
            self.assertFalse(state(name)["Running"])
            times.append(took * 1000)
        figure(f"freeport PORT stopping a container (t=0), 5 runs: median "
               f"{statistics.median(times):.0f} ms, min {min(times):.0f}, max {max(times):.0f}")


@unittest.skipUnless(os.geteuid() == 0, "needs root to run freeport as other users")
class OtherUsers(Case):
    def as_user(self, *groups_option):
        nobody = "65534"
        return ["setpriv", "--reuid", nobody, "--regid", nobody, *groups_option]

    def test_a_docker_group_member_has_the_container_stopped_through_the_engine(self):
        try:
            docker_gid = grp.getgrnam("docker").gr_gid
        except KeyError:
            self.skipTest("no docker group")
        name, cid, [port] = self.serve()
        exe = self.private_copy()
        since = time.time()
        out, took = self.freeport("--json", port, exe=exe,
                                  prefix=self.as_user("--groups", str(docker_gid)))
        until = time.time() + 1
        figure(f"freeport PORT stopping a container (t=0), as a docker group member: "
               f"{took * 1000:.0f} ms")
        self.assertEqual(out.returncode, 0, out)
        [entry] = json.loads(out.stdout)["ports"]
        self.assertTrue(entry["free"])
        self.assertEqual({o["local"] for o in entry["owners"]},
                         {f"0.0.0.0:{port}", f"[::]:{port}"})
        for owner in entry["owners"]:
            # docker-proxy, root's, is out of this user's sight.
            self.assertIsNone(owner["pid"], owner)
            self.assertEqual(owner["result"], "ended", owner)
            self.assertEqual(owner["container"],
                             {"id": cid[:12], "name": name, "image": dockerd.IMAGE})
        self.assert_stopped_by_engine(name, cid, since, until)
        self.assertTrue(bindable("127.0.0.1", port) and bindable("::1", port))

    def test_a_user_outside_the_docker_group_ends_nothing_and_is_told_why(self):
        name, cid, [port] = self.serve()
        proxies = holders(port)
        exe = self.private_copy()
        nobody = self.as_user("--clear-groups")
        out, _ = self.freeport(port, exe=exe, prefix=nobody)
        self.assertEqual(out.returncode, 1, out)
        lines = out.stdout.splitlines()
        self.assertEqual(lines[-1], f"{port}: still in use")
        for line in lines[:-1]:
            self.assertIn("failed", line)
            self.assertIn("run as root", line)
            # The engine refused this user: how to stop the container by hand.
            self.assertIn(f"docker ps --filter publish={port}", line)
            self.assertIn("docker stop", line)
            self.assertIn("docker group", line)
        out, _ = self.freeport("--json", port, exe=exe, prefix=nobody)
        self.assertEqual(out.returncode, 1, out)
        [entry] = json.loads(out.stdout)["ports"]
        self.assertFalse(entry["free"])
        self.assertEqual(len(entry["owners"]), 2, entry)
        for owner in entry["owners"]:
            self.assertEqual((owner["result"], owner["container"]), ("failed", None), owner)
            self.assertIn("docker stop", owner["error"])
        self.assertTrue(state(name)["Running"])
        self.assertTrue(all(alive(pid) for pid in proxies))
        self.assertFalse(bindable("127.0.0.1", port))


class HostNetwork(Case):
    """A container on the host's network holds the port with its own process:
    it is stopped as its container, so that its restart policy does not bring
    it back."""

    def httpd(self, *flags):
        """A web server in a container on the host's network, once it
        listens: its port, name and id, and the process that holds the
        port."""
        port = self.free_port()
        name, cid = self.containers.run(
            "--network", "host", *flags,
            command=("/bin/busybox", "httpd", "-f", "-p", f"127.0.0.1:{port}"))
        for _ in range(100):
            if not bindable("127.0.0.1", port):
                break
            time.sleep(0.05)
        [pid] = holders(port)
        return port, name, cid, pid

    def test_the_container_is_stopped_not_its_process_killed(self):
        port, name, cid, pid = self.httpd("--restart", "always")
        with open(f"/proc/{pid}/cgroup") as f:
            self.assertIn(cid, f.read(), "its own process holds the port")
        engine, env = self.recorder()
        since = time.time()
        out, took = self.freeport("--json", port, env=env)
        until = time.time() + 1
        figure(f"freeport PORT on a --network host container (t=0): {took * 1000:.0f} ms")
        self.assertEqual(out.returncode, 0, out)
        [entry] = json.loads(out.stdout)["ports"]
        self.assertTrue(entry["free"], entry)
        [owner] = entry["owners"]
        self.assertEqual((owner["pid"], owner["result"]), (pid, "ended"), owner)
        self.assertEqual(owner["container"], {"id": cid[:12], "name": name, "image": dockerd.IMAGE})
        self.assertEqual(len(engine.stops()), 1, engine.requests)
        # Time for the restart policy to act, were it going to.
        time.sleep(3)
        self.assert_stopped_by_engine(name, cid, since, until)
        self.assertEqual(dockerd.docker("inspect", "-f", "{{.RestartCount}}", name).stdout.strip(),
                         "0")
        self.assertTrue(bindable("127.0.0.1", port))

    def test_only_the_container_named_is_stopped(self):
        # --only matches a container by its own name: another name leaves
        # it running and its port held; its name stops it.
        port, name, cid, pid = self.httpd()
        other = f"{name}-other"
        out, _ = self.freeport("--json", "--only", other, port)
        self.assertEqual(out.returncode, 1, out)
        [entry] = json.loads(out.stdout)["ports"]
        self.assertFalse(entry["free"], entry)
        [owner] = entry["owners"]
        self.assertEqual((owner["pid"], owner["result"]), (pid, "refused"), owner)
        self.assertEqual(owner["error"], f"does not match --only {other}", owner)
        self.assertTrue(state(name)["Running"])
        self.assertFalse(bindable("127.0.0.1", port))
        out, _ = self.freeport("--json", "--only", name, port)
        self.assertEqual(out.returncode, 0, out)
        [owner] = json.loads(out.stdout)["ports"][0]["owners"]
        self.assertEqual((owner["pid"], owner["result"]), (pid, "ended"), owner)
        self.assertEqual(owner["container"]["name"], name, owner)
        self.assertFalse(state(name)["Running"])
        self.assertTrue(bindable("127.0.0.1", port))

    def test_with_no_engine_to_ask_nothing_is_ended(self):
        port, name, cid, pid = self.httpd("--restart", "always")
        # The daemon's socket hidden from freeport alone: no engine answers.
        out, _ = self.freeport("--json", port, prefix=[sys.executable, "-c", HIDE_DOCKER])
        self.assertEqual(out.returncode, 1, out)
        [owner] = json.loads(out.stdout)["ports"][0]["owners"]
        self.assertEqual((owner["pid"], owner["result"]), (pid, "failed"), owner)
        self.assertEqual(owner["container"]["id"], cid[:12])
        out, _ = self.freeport(port, prefix=[sys.executable, "-c", HIDE_DOCKER])
        self.assertIn(f"stop it by hand: docker stop {cid[:12]}", out.stdout)
        self.assertTrue(state(name)["Running"])
        self.assertTrue(alive(pid))
        self.assertFalse(bindable("127.0.0.1", port))


class Guarded(Case):
    """The guards against a published port: its forwarders are the container
    they serve, matched by its name; a forwarder's folder and user are its
    engine's."""

    def owners(self, out):
        [entry] = json.loads(out.stdout)["ports"]
        return entry, entry["owners"]

    def test_only_the_published_containers_own_name_stops_it(self):
        name, cid, [port] = self.serve(tag="whose")
        proxies = holders(port)
        other = f"{name}-other"
        out, _ = self.freeport("--json", "--only", other, "--only", "docker.service", port)
        self.assertEqual(out.returncode, 1, out)
        entry, owners = self.owners(out)
        self.assertFalse(entry["free"], entry)
        self.assertEqual({o["pid"] for o in owners}, proxies)
        for owner in owners:
            self.assertEqual(owner["result"], "refused", owner)
            self.assertEqual(owner["error"],
                             f"does not match --only {other} or --only docker.service", owner)
        self.assertTrue(state(name)["Running"])
        self.assertFalse(bindable("127.0.0.1", port))
        self.assertTrue(all(alive(pid) for pid in proxies))
        out, _ = self.freeport("--json", "--only", "vite", "--only", name[:-9] + "-*", port)
        self.assertEqual(out.returncode, 0, out)
        entry, owners = self.owners(out)
        self.assertTrue(entry["free"], entry)
        for owner in owners:
            self.assertEqual(owner["result"], "ended", owner)
            self.assertEqual(owner["container"]["name"], name, owner)
        self.assertFalse(state(name)["Running"])
        self.assertTrue(bindable("127.0.0.1", port) and bindable("::1", port))

    def test_a_forwarders_folder_and_user_are_its_engines(self):
        name, cid, [port] = self.serve(tag="whose")
        proxy = min(holders(port))
        # Wherever the daemon was started: within it, the forwarder still is
        # not, since that folder says nothing of the container.
        folder = os.readlink(f"/proc/{proxy}/cwd")
        out, _ = self.freeport("--within", folder, port)
        self.assertEqual(out.returncode, 1, out)
        self.assertIn(f"pid {proxy} docker-proxy: refused (a container's forwarder, whose "
                      f"folder says nothing of the container: not known to be within ", out.stdout)
        self.assertEqual(out.stdout.splitlines()[-1], f"{port}: still in use")
        out, _ = self.freeport("--json", "--user", "nobody", port)
        self.assertEqual(out.returncode, 1, out)
        for owner in self.owners(out)[1]:
            self.assertEqual((owner["result"], owner["error"]), ("refused", "belongs to root"))
        self.assertTrue(state(name)["Running"])
        self.assertFalse(bindable("127.0.0.1", port))

    def test_a_folder_in_a_container_is_not_the_hosts_folder_of_that_name(self):
        # The container works in a folder of its own with the very path of
        # one of the host's: --within that host folder is not it.
        folder = tempfile.mkdtemp(prefix="freeport-whose-")
        self.addCleanup(shutil.rmtree, folder, True)
        port = self.free_port()
        name, cid = self.containers.run(
            "--network", "host", "-w", folder, tag="whose",
            command=("/bin/busybox", "httpd", "-f", "-p", f"127.0.0.1:{port}"))
        for _ in range(100):
            if not bindable("127.0.0.1", port):
                break
            time.sleep(0.05)
        [pid] = holders(port)
        self.assertEqual(os.readlink(f"/proc/{pid}/cwd"), folder)
        out, _ = self.freeport("--json", "--within", folder, port)
        self.assertEqual(out.returncode, 1, out)
        [owner] = self.owners(out)[1]
        self.assertEqual((owner["pid"], owner["result"], owner["cwd"]), (pid, "refused", None))
        self.assertEqual(owner["error"],
                         f"its working folder cannot be read, not known to be within {folder}")
        self.assertTrue(state(name)["Running"])
        self.assertFalse(bindable("127.0.0.1", port))


class OrphanForwarder(Case):
    def test_a_forwarder_no_engine_claims_is_ended_and_frees_the_port(self):
        port = self.free_port()
        proxy = self.orphan_proxy(port)
        out, _ = self.freeport("--json", port)
        self.assertEqual(out.returncode, 0, out)
        [entry] = json.loads(out.stdout)["ports"]
        self.assertTrue(entry["free"], entry)
        [owner] = entry["owners"]
        self.assertEqual((owner["pid"], owner["name"], owner["result"], owner["container"]),
                         (proxy.pid, "docker-proxy", "ended", None), owner)
        self.assertIsNotNone(proxy.poll())
        self.assertTrue(bindable("127.0.0.1", port))

    def test_a_dry_run_ends_no_orphan(self):
        port = self.free_port()
        proxy = self.orphan_proxy(port)
        out, _ = self.freeport("--dry-run", "--json", port)
        self.assertEqual(out.returncode, 1, out)
        [owner] = json.loads(out.stdout)["ports"][0]["owners"]
        self.assertEqual((owner["result"], owner["container"]), ("listed", None), owner)
        self.assertIsNone(proxy.poll())


class HungEngines(Case):
    """An engine that trickles its answer, or sends 100 Continue forever, costs
    no more than the wait however many ports it is asked about, is asked once,
    and yields to an interrupt. The forwarders it could not speak for are left
    alone."""

    REPLIES = [(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n[", 1.5),
               (b"HTTP/1.1 100 Continue\r\n\r\n", 0.01)]

    def test_ten_forwarders_behind_a_hung_engine_end_within_the_wait(self):
        for reply, pace in self.REPLIES:
            with self.subTest(reply=reply[:20]):
                ports, proxies = [], []
                for _ in range(10):
                    ports.append(self.free_port(ports))
                    proxies.append(self.orphan_proxy(ports[-1]))
                engine, env = self.hung_engine(reply, pace)
                out, took = self.freeport("-w", "1", "--json", *ports, env=env)
                figure(f"freeport -w 1 on 10 forwarders behind an engine trickling "
                       f"{reply[:15]!r}: {took:.2f} s")
                self.assertEqual(out.returncode, 1, out)
                self.assertEqual(engine.connections, 1, "the engine is asked once a run")
                for entry in json.loads(out.stdout)["ports"]:
                    self.assertFalse(entry["free"])
                    [owner] = entry["owners"]
                    self.assertEqual(owner["result"], "failed", owner)
                    self.assertIn("no answer in the time given", owner["error"])
                self.assertTrue(all(p.poll() is None for p in proxies))

    def test_an_interrupt_ends_the_wait_for_a_hung_engine(self):
        port = self.free_port()
        proxy = self.orphan_proxy(port)
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig):
                engine, env = self.hung_engine(*self.REPLIES[0])
                environ = dict(os.environ, LANG="C.UTF-8", **env)
                run = subprocess.Popen([FREEPORT, "-w", "600", "--json", str(port)],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                       env=environ)
                for _ in range(600):
                    if engine.connections:
                        break
                    time.sleep(0.05)
                self.assertEqual(engine.connections, 1)
                run.send_signal(sig)
                stdout, stderr = run.communicate(timeout=60)
                self.assertNotEqual(run.returncode, 0, stdout)
                [entry] = json.loads(stdout)["ports"]
                self.assertFalse(entry["free"])
                self.assertIn("freeport: interrupted", stderr)
                self.assertIsNone(proxy.poll())


class Restarting(Case):
    """A container in a crash loop publishes nothing between two runs: asked
    then, the engine's list names no port. It is found by its bindings all
    the same, stopped, and the port watched after the stop."""

    def test_a_container_between_two_runs_is_found_by_its_bindings_and_stopped(self):
        command = ("/bin/busybox", "sh", "-c", "/bin/busybox httpd -p 80; sleep 2; exit 3")
        name, cid, [port] = self.serve(options=("--restart", "always"), command=command)

        class BetweenRuns(EngineRecorder):
            """Holds the list back until the container is between two runs."""

            def before(self, line):
                if line.startswith("GET /containers/json"):
                    for _ in range(400):
                        if state(name)["Restarting"]:
                            return
                        time.sleep(0.025)

        engine, env = self.recorder(BetweenRuns)
        for _ in range(400):
            if not bindable("127.0.0.1", port):
                break
            time.sleep(0.025)
        out, took = self.freeport("--json", "-w", "15", port, env=env)
        figure(f"freeport PORT on a container between two runs of a crash loop: {took:.2f} s")
        self.assertEqual(out.returncode, 0, out)
        [entry] = json.loads(out.stdout)["ports"]
        self.assertTrue(entry["free"], entry)
        # A forwarder that went with the run before freeport looked into it
        # has exited by itself; the one looked into named the container.
        results = {(o["result"], (o["container"] or {}).get("id")) for o in entry["owners"]}
        self.assertIn(("ended", cid[:12]), results, entry)
        self.assertLessEqual(results, {("ended", cid[:12]), ("exited", None)}, entry)
        self.assertIn(f"GET /containers/{cid}/json HTTP/1.1", engine.requests)
        self.assertEqual(len(engine.stops()), 1, engine.requests)
        restarts = dockerd.docker("inspect", "-f", "{{.RestartCount}}", name).stdout.strip()
        # Time for the restart policy to act, were it going to.
        time.sleep(3)
        now = state(name)
        self.assertFalse(now["Running"] or now["Restarting"], now)
        self.assertEqual(dockerd.docker("inspect", "-f", "{{.RestartCount}}", name).stdout.strip(),
                         restarts)
        self.assertTrue(bindable("127.0.0.1", port) and bindable("::1", port))


class RestartingOnAFreePort(Case):
    """A container in a crash loop is, most of the time, between two runs:
    restarting, nothing on its port, which its engine binds again at the next
    run. Found where the port is free at the first look, and stopped."""

    def crash_loop(self):
        """A container that exits at once, `--restart always`, publishing a
        loopback port; returned once it is restarting with the port free and
        the engine's pause (100 ms doubling at each restart) long enough that
        the next run does not come within the test's next few steps."""
        for _ in range(20):
            port = self.free_port()
            try:
                name, cid = self.containers.run(
                    "--restart", "always", "-p", f"127.0.0.1:{port}:80",
                    command=("/bin/busybox", "sh", "-c", "exit 3"))
                break
            except subprocess.CalledProcessError as e:
                if "already" in e.stderr or "in use" in e.stderr:
                    continue
                raise
        else:
            self.fail("no free port found")
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            now = state(name)
            if now["Restarting"] and self.restarts(name) >= 5 and bindable("127.0.0.1", port):
                return name, cid, port
            time.sleep(0.05)
        self.fail(f"{name} never settled into its crash loop: {state(name)}")

    def restarts(self, name):
        return int(dockerd.docker("inspect", "-f", "{{.RestartCount}}", name).stdout.strip())

    def test_a_dry_run_names_it_and_a_run_stops_it_for_good(self):
        name, cid, port = self.crash_loop()
        engine, env = self.recorder()
        out, _ = self.freeport("-n", port, env=env)
        self.assertEqual(out.returncode, 1, out)
        [line, summary] = out.stdout.splitlines()
        self.assertIn(f"127.0.0.1:{port}", line)
        self.assertIn(f"container {name} (image {dockerd.IMAGE}, id {cid[:12]}) holds the port",
                      line)
        self.assertIn("restart policy", line)
        self.assertEqual(summary, f"{port}: in use")
        self.assertEqual(engine.stops(), [])

        name, cid, port = self.crash_loop()
        out, took = self.freeport("--json", "-w", "5", port, env=env)
        figure(f"freeport PORT, free at the first look, its container restarting: {took:.2f} s")
        self.assertEqual(out.returncode, 0, out)
        [entry] = json.loads(out.stdout)["ports"]
        self.assertTrue(entry["free"], entry)
        self.assertNotIn("enginesNotAsked", entry)
        [owner] = entry["owners"]
        self.assertEqual((owner["pid"], owner["result"], owner["local"]),
                         (None, "ended", f"127.0.0.1:{port}"), owner)
        self.assertEqual(owner["container"], {"id": cid[:12], "name": name, "image": dockerd.IMAGE})
        self.assertIn(f"GET /containers/json?all=1&filters=%7B%22status%22%3A%5B%22restarting"
                      f"%22%5D%7D HTTP/1.1", engine.requests)
        self.assertIn(f"GET /containers/{cid}/json HTTP/1.1", engine.requests)
        self.assertEqual(len(engine.stops()), 1, engine.requests)
        # Its restart policy would have run it again within the engine's
        # pause; bindable all along, and never started again.
        restarts = self.restarts(name)
        until = time.monotonic() + 3
        while time.monotonic() < until:
            self.assertTrue(bindable("127.0.0.1", port), state(name))
            time.sleep(0.05)
        now = state(name)
        self.assertFalse(now["Running"] or now["Restarting"], now)
        self.assertEqual(self.restarts(name), restarts)

    def test_a_free_port_no_restarting_container_binds_is_free(self):
        # One restarting on another port is none of this port's business.
        name, _, other = self.crash_loop()
        port = self.free_port(taken=(other,))
        engine, env = self.recorder()
        out, _ = self.freeport(port, env=env)
        self.assertEqual((out.returncode, out.stdout), (0, f"{port}: free\n"), out)
        self.assertTrue(any("status%22%3A%5B%22restarting" in r for r in engine.requests),
                        engine.requests)
        self.assertEqual(engine.stops(), [])
        self.assertTrue(state(name)["Restarting"] or state(name)["Running"])

    def test_where_the_engine_refuses_the_user_a_free_port_is_free_and_says_so(self):
        port = self.free_port()
        exe = self.private_copy()
        nobody = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]
        out, _ = self.freeport(port, exe=exe, prefix=nobody)
        self.assertEqual(out.returncode, 0, out)
        self.assertTrue(out.stdout.startswith(f"{port}: free (the container engines could not be "
                                              f"asked"), out.stdout)
        self.assertIn(f"{dockerd.SOCKET}: Permission denied", out.stdout)
        out, _ = self.freeport("--json", port, exe=exe, prefix=nobody)
        self.assertEqual(out.returncode, 0, out)
        [entry] = json.loads(out.stdout)["ports"]
        self.assertTrue(entry["free"])
        self.assertIn("Permission denied", entry["enginesNotAsked"])


if __name__ == "__main__":
    unittest.main()
