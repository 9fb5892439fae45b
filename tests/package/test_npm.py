"""The npm packages, installed from their tarballs into an empty project with
no registry to reach, and used as Node developers use them."""

import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "linux"))
from harness import Holder  # noqa: E402

TARBALLS = os.environ["FREEPORT_NPM"]
VERSION = os.environ["FREEPORT_VERSION"]

SERVER = """\
const http = require('http');
const port = Number(process.argv[2]);
http.createServer((request, response) => response.end(String(process.pid)))
    .listen(port, '127.0.0.1', () => console.log(`listening ${process.pid}`));
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_until(proc, word, deadline=60):
    """The line of proc's output that starts with `word`; None if it ends or
    stays silent first."""
    end = time.monotonic() + deadline
    buffered = b""
    while time.monotonic() < end:
        ready, _, _ = select.select([proc.stdout], [], [], 1)
        if not ready:
            continue
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            return None
        buffered += chunk
        for line in buffered.decode(errors="replace").splitlines():
            if line.startswith(word):
                return line
    return None


class Npm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="freeport-npm-")
        cls.project = os.path.join(cls.tmp, "project")
        os.mkdir(cls.project)
        # No registry: an unreachable one, an empty cache and offline.
        cls.env = dict(os.environ, npm_config_registry="http://127.0.0.1:9/",
                       npm_config_cache=os.path.join(cls.tmp, "cache"), npm_config_offline="true",
                       npm_config_update_notifier="false", npm_config_audit="false",
                       npm_config_fund="false", LANG="C", LC_ALL="")
        with open(os.path.join(cls.project, "package.json"), "w") as f:
            f.write('{"name": "app", "version": "1.0.0", "private": true}\n')
        tarballs = [os.path.join(TARBALLS, f"{name}-{VERSION}.tgz")
                    for name in ("freeport-cli", "freeport-cli-linux-x64")]
        subprocess.run(["npm", "install", "--offline", "--no-audit", "--no-fund", "--save-dev",
                        *tarballs], cwd=cls.project, env=cls.env, check=True, capture_output=True,
                       timeout=300)
        cls.binary = os.path.join(cls.project, "node_modules", "freeport-cli-linux-x64", "bin",
                                  "freeport")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def npx(self, *args, cwd=None):
        return subprocess.run(["npx", "freeport", *args], cwd=cwd or self.project, env=self.env,
                              capture_output=True, timeout=120)

    def test_npx_runs_the_platform_binary(self):
        result = self.npx("-V")
        self.assertEqual((result.returncode, result.stdout), (0, f"freeport {VERSION}\n".encode()))
        modules = sorted(os.listdir(os.path.join(self.project, "node_modules")))
        self.assertEqual([m for m in modules if not m.startswith(".")],
                         ["freeport-cli", "freeport-cli-linux-x64"])

    def test_exit_status_is_the_binarys(self):
        holder = Holder("tcp4", 0)
        self.addCleanup(holder.stop)
        self.assertTrue(holder.ready)
        for args, status in ((["-w", "0", str(free_port())], 0),
                             (["--dry-run", str(holder.port)], 1),
                             (["--bogus"], 2)):
            with self.subTest(args=args):
                direct = subprocess.run([self.binary, *args], capture_output=True, timeout=60,
                                        env=self.env)
                launched = self.npx(*args)
                self.assertEqual(direct.returncode, status, direct.stderr)
                self.assertEqual(launched.returncode, status, launched.stderr)
                self.assertEqual(launched.stdout, direct.stdout)
                self.assertEqual(launched.stderr, direct.stderr)
        self.assertTrue(holder.alive())
        # In a new PID namespace that kept the old /proc, freeport cannot
        # tell whose sockets are whose: status 3, through npx as directly.
        for command in ([self.binary, "8080"], ["npx", "freeport", "8080"]):
            result = subprocess.run(["unshare", "--pid", "--fork", *command], cwd=self.project,
                                    env=self.env, capture_output=True, timeout=120)
            self.assertEqual(result.returncode, 3, result.stderr)
            self.assertIn(b"listing failed", result.stderr)

    def test_predev_frees_the_port_of_the_dev_server_already_running(self):
        port = free_port()
        with open(os.path.join(self.project, "server.js"), "w") as f:
            f.write(SERVER)
        subprocess.run(["npm", "pkg", "set", f"scripts.predev=freeport {port}",
                        f"scripts.dev=node server.js {port}"], cwd=self.project, env=self.env,
                       check=True)
        runs = []
        for _ in range(2):
            run = subprocess.Popen(["npm", "run", "dev"], cwd=self.project, env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   start_new_session=True)
            self.addCleanup(self.end_group, run)
            line = read_until(run, "listening")
            self.assertIsNotNone(line, "the dev server did not start")
            runs.append((run, int(line.split()[1])))
        (first, first_server), (second, second_server) = runs
        self.assertNotEqual(first_server, second_server)
        # The first run ended with its server; the port is the second's.
        self.assertNotEqual(first.wait(timeout=60), 0)
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=30) as response:
            self.assertEqual(int(response.read()), second_server)
        self.assertIsNone(second.poll())

    def end_group(self, proc):
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        proc.stdout.close()

    def launcher_and_binary(self):
        """The launcher, and the freeport it started, waiting at its prompt."""
        launcher = subprocess.Popen([os.path.join(self.project, "node_modules", ".bin",
                                                  "freeport")],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.env)
        self.addCleanup(self.end_launcher, launcher)
        self.assertIsNotNone(read_until(launcher, "输入端口号"))
        with open(f"/proc/{launcher.pid}/task/{launcher.pid}/children") as f:
            children = [int(pid) for pid in f.read().split()]
        self.assertEqual(len(children), 1)
        self.assertEqual(os.path.realpath(f"/proc/{children[0]}/exe"),
                         os.path.realpath(self.binary))
        return launcher, children[0]

    def end_launcher(self, launcher):
        if launcher.poll() is None:
            launcher.kill()
        launcher.wait()
        launcher.stdin.close()
        launcher.stdout.close()

    def test_a_signal_that_ends_freeport_ends_the_launcher(self):
        for sent in (signal.SIGTERM, signal.SIGKILL, signal.SIGINT):
            with self.subTest(signal=sent):
                launcher, binary = self.launcher_and_binary()
                os.kill(binary, sent)
                self.assertEqual(launcher.wait(timeout=60), -sent)

    def test_a_signal_to_the_launcher_reaches_freeport(self):
        launcher, binary = self.launcher_and_binary()
        launcher.send_signal(signal.SIGTERM)
        self.assertEqual(launcher.wait(timeout=60), -signal.SIGTERM)
        self.assertFalse(os.path.exists(f"/proc/{binary}/exe"))


if __name__ == "__main__":
    unittest.main()
