"""Rootful Podman for the tests: its command, an offline busybox image, and
its API service (podman system service), started here where none answers
and ended by the tests that started it."""

import http.client
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time
import uuid

PODMAN = shutil.which("podman") or "/usr/bin/podman"
IMAGE = "freeport-test/busybox:1"
BUSYBOX = "/bin/busybox"
SOCKET = "/run/podman/podman.sock"
# runc here cannot raise these limits (the machine withholds CAP_SYS_RESOURCE).
LIMITS = ("--ulimit", "nofile=4096:4096", "--ulimit", "nproc=4096:4096")


def podman(*args, check=True, timeout=120):
    return subprocess.run([PODMAN, *args], capture_output=True, text=True, check=check,
                          timeout=timeout)


class _Unix(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=5)
        self._path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        self.sock.connect(self._path)


def answers(path=SOCKET):
    conn = _Unix(path)
    try:
        conn.request("GET", "/_ping")
        return conn.getresponse().status == 200
    except OSError:
        return False
    finally:
        conn.close()


def ready():
    """None once rootful Podman can run a container from the image, else why not."""
    if os.geteuid() != 0:
        return "podman cannot run: not root"
    if not os.path.exists(PODMAN):
        return "podman cannot run: no podman (apt-get install podman)"
    if podman("image", "exists", IMAGE, check=False).returncode != 0:
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "bin"))
            shutil.copy2(BUSYBOX, os.path.join(root, "bin", "busybox"))
            tar = subprocess.Popen(["tar", "-C", root, "-c", "."], stdout=subprocess.PIPE)
            out = subprocess.run([PODMAN, "import", "-", IMAGE], stdin=tar.stdout,
                                 capture_output=True, text=True, timeout=120)
            tar.stdout.close()
            tar.wait()
            if out.returncode != 0:
                return f"podman cannot run: import failed: {out.stderr[-300:]}"
    return None


class Service:
    """The API on SOCKET: the one there, or one started here and ended by close()."""

    def __init__(self, log_path):
        self.process = None
        if answers():
            return
        os.makedirs(os.path.dirname(SOCKET), exist_ok=True)
        with open(log_path, "ab") as log:
            self.process = subprocess.Popen(
                [PODMAN, "system", "service", "--time=0", f"unix://{SOCKET}"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True)
        for _ in range(200):
            if answers():
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        self.close()
        raise RuntimeError(f"podman system service did not answer (log {log_path})")

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None


class Containers:
    """Containers with names of their own; remove_all() removes them, and only them."""

    def __init__(self):
        self.names = []

    def run(self, *options, command=("/bin/busybox", "httpd", "-f", "-p", "80")):
        name = f"freeport-test-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        self.names.append(name)
        out = podman("run", "-d", "--name", name, *LIMITS, *options, IMAGE, *command)
        return name, out.stdout.strip().splitlines()[-1]

    def remove_all(self):
        for name in self.names:
            # A crash loop's container may be starting again as it is
            # removed, which fails: asked again until it is gone.
            for _ in range(20):
                if podman("rm", "-f", "-t", "0", name, check=False).returncode == 0:
                    break
                if podman("container", "exists", name, check=False).returncode == 1:
                    break
                time.sleep(0.2)
        self.names.clear()


def state(name):
    out = podman("inspect", "-f", "{{.State.Running}} {{.State.Pid}}", name)
    running, pid = out.stdout.split()
    return running == "true", int(pid)


ROOTLESS_USER = "freeport-rootless"
TUN = "/dev/net/tun"


class Rootless:
    """A user of the tests' own with subordinate ids and a runtime folder,
    whose rootless Podman runs the containers; /dev/net/tun is opened to all
    users while it lives (slirp4netns needs it) and put back by close()."""

    def __init__(self):
        try:
            entry = pwd.getpwnam(ROOTLESS_USER)
        except KeyError:
            subprocess.run(["useradd", "--create-home", "--shell", "/bin/sh", ROOTLESS_USER],
                           check=True, capture_output=True, timeout=60)
            entry = pwd.getpwnam(ROOTLESS_USER)
        self.uid, self.gid, self.home = entry.pw_uid, entry.pw_gid, entry.pw_dir
        for path in ("/etc/subuid", "/etc/subgid"):
            text = ""
            if os.path.exists(path):
                with open(path) as f:
                    text = f.read()
            if not any(line.startswith(ROOTLESS_USER + ":") for line in text.splitlines()):
                with open(path, "a") as f:
                    f.write(f"{ROOTLESS_USER}:300000:65536\n")
        self.runtime = f"/run/user/{self.uid}"
        os.makedirs(os.path.join(self.runtime, "podman"), exist_ok=True)
        for path in (self.runtime, os.path.join(self.runtime, "podman")):
            os.chown(path, self.uid, self.gid)
        os.chmod(self.runtime, 0o700)
        self.socket = os.path.join(self.runtime, "podman", "podman.sock")
        self._tun_mode = os.stat(TUN).st_mode & 0o7777
        os.chmod(TUN, 0o666)
        self.service = None

    def env(self):
        return {"HOME": self.home, "USER": ROOTLESS_USER, "XDG_RUNTIME_DIR": self.runtime,
                "PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "LANG": "C.UTF-8"}

    def prefix(self):
        return ["setpriv", "--reuid", str(self.uid), "--regid", str(self.gid), "--init-groups",
                "env", "-i", *[f"{k}={v}" for k, v in self.env().items()]]

    def podman(self, *args, check=True, timeout=120, stdin=None):
        return subprocess.run([*self.prefix(), PODMAN, *args], capture_output=True, text=True,
                              check=check, timeout=timeout, cwd=self.home, stdin=stdin)

    def ready(self):
        """None once the user can run the image, else why not."""
        if self.podman("image", "exists", IMAGE, check=False).returncode == 0:
            return None
        with tempfile.TemporaryDirectory() as root:
            os.chmod(root, 0o755)
            os.mkdir(os.path.join(root, "bin"))
            shutil.copy2(BUSYBOX, os.path.join(root, "bin", "busybox"))
            tarball = os.path.join(root, "image.tar")
            subprocess.run(["tar", "-C", root, "-cf", tarball, "bin"], check=True, timeout=60)
            os.chmod(tarball, 0o644)
            out = self.podman("import", tarball, IMAGE, check=False)
        return None if out.returncode == 0 else f"podman cannot run rootless: {out.stderr[-300:]}"

    def start_service(self, log_path):
        if answers(self.socket):
            return
        with open(log_path, "ab") as log:
            self.service = subprocess.Popen(
                [*self.prefix(), PODMAN, "system", "service", "--time=0", f"unix://{self.socket}"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, cwd=self.home,
                start_new_session=True)
        for _ in range(200):
            if answers(self.socket):
                return
            time.sleep(0.1)
        raise RuntimeError(f"rootless podman system service did not answer (log {log_path})")

    def stop_service(self):
        if self.service and self.service.poll() is None:
            self.service.terminate()
            try:
                self.service.wait(30)
            except subprocess.TimeoutExpired:
                self.service.kill()
                self.service.wait()
        self.service = None

    def close(self):
        self.stop_service()
        os.chmod(TUN, self._tun_mode)
