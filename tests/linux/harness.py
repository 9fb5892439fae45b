"""What the Linux tests share: the installed tree, loopback sockets held by
processes of the tests' own, and freeport copied beside tools we choose."""

import atexit
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from figures import figure  # noqa: E402,F401

HERE = os.path.dirname(os.path.abspath(__file__))
HOLDER = os.path.join(HERE, "holder.py")
STAGE = os.environ.get("FREEPORT_STAGE", "")
FREEPORT = os.path.join(STAGE, "bin", "freeport")
TOOLS = os.path.join(STAGE, "libexec", "freeport")

PROMPT = "输入端口号："
DONE = "完成"
INVALID = "端口号无效\n"
NO_OWNER = "未找到占用该端口的进程\n"
OS_ERROR = "操作系统错误\n"

FAMILY = {"tcp4": (socket.AF_INET, socket.SOCK_STREAM, "127.0.0.1"),
          "tcp6": (socket.AF_INET6, socket.SOCK_STREAM, "::1"),
          "udp4": (socket.AF_INET, socket.SOCK_DGRAM, "127.0.0.1"),
          "udp6": (socket.AF_INET6, socket.SOCK_DGRAM, "::1")}


def bindable(kind, port):
    family, type_, host = FAMILY[kind]
    with socket.socket(family, type_) as s:
        if type_ == socket.SOCK_STREAM:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
            return True
        except OSError:
            return False


def alive(pid):
    """Whether process `pid` runs: a zombie has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


def runnable_by_anyone(path):
    """A copy of a file or folder where another user can run it: the build
    may lie under a folder that only its owner may enter."""
    folder = tempfile.mkdtemp()
    os.chmod(folder, 0o755)
    atexit.register(shutil.rmtree, folder, True)
    copy = os.path.join(folder, os.path.basename(path.rstrip("/")))
    if os.path.isdir(path):
        shutil.copytree(path, copy, symlinks=True)
    else:
        shutil.copy2(path, copy)
    return copy


def stage_for_anyone():
    """The staged bin/ and libexec/ where another user can run them."""
    root = os.path.dirname(runnable_by_anyone(os.path.join(STAGE, "bin")))
    shutil.copytree(os.path.join(STAGE, "libexec"), os.path.join(root, "libexec"), symlinks=True)
    return root


class Holder:
    def __init__(self, kind, port, extra=0):
        self.proc = subprocess.Popen([sys.executable, HOLDER, kind, str(port), str(extra)],
                                     stdout=subprocess.PIPE, text=True)
        answer = self.proc.stdout.readline().split()
        self.ready = answer[:1] == ["ready"]
        self.port = int(answer[1]) if self.ready else None

    def alive(self):
        return self.proc.poll() is None

    def died_of(self, timeout=10):
        """The signal that ended it, waiting for it to end."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        return -code if code < 0 else None

    def stop(self):
        if self.alive():
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class Case(unittest.TestCase):
    def setUp(self):
        self.holders = []

    def tearDown(self):
        for h in self.holders:
            h.stop()

    def hold(self, layout):
        """Holders for {name: (kind, port-from-P)}, with a four-digit P chosen
        so that every one of them could bind. Returns P and the holders."""
        for _ in range(50):
            p = random.randrange(1024, 6554)
            started = {}
            for name, (kind, port_of) in layout.items():
                h = Holder(kind, port_of(p))
                self.holders.append(h)
                started[name] = h
                if not h.ready:
                    break
            else:
                return p, started
            for h in started.values():
                h.stop()
                self.holders.remove(h)
        self.fail("no free set of ports found")

    def free_port(self):
        # Above the privileged ports: the cases' servers of other users
        # could not bind one of them (EACCES).
        for _ in range(100):
            p = random.randrange(1024, 6554)
            if all(bindable(k, p) for k in FAMILY):
                return p
        self.fail("no free port found")

    def run_freeport(self, stdin, exe=FREEPORT, **kwargs):
        return subprocess.run([exe], input=stdin, capture_output=True, timeout=60, **kwargs)


class Staged(Case):
    """freeport copied into a prefix of its own, with tools we choose."""

    def setUp(self):
        super().setUp()
        self.prefix = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.prefix)
        os.makedirs(os.path.join(self.prefix, "bin"))
        self.libexec = os.path.join(self.prefix, "libexec", "freeport")
        os.makedirs(self.libexec)
        self.exe = os.path.join(self.prefix, "bin", "freeport")
        shutil.copy2(FREEPORT, self.exe)

    def tool(self, name, script=None):
        path = os.path.join(self.libexec, name)
        if script is None:
            shutil.copy2(os.path.join(TOOLS, name), path)
        else:
            with open(path, "w") as f:
                f.write(script)
            os.chmod(path, 0o755)
