"""A Docker daemon for the tests: the one running, or one started here (as
root) and left running for the next test; an offline busybox image; and
containers with unique names, removed again whatever happens."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import uuid

# The client of Debian's docker.io, the daemon's own release: a newer client
# elsewhere on PATH may speak an API version this daemon does not.
DOCKER = "/usr/bin/docker" if os.path.exists("/usr/bin/docker") else "docker"
DOCKERD = shutil.which("dockerd") or "/usr/sbin/dockerd"
IMAGE = "freeport-test/busybox:1"
BUSYBOX = "/bin/busybox"
SOCKET = "/var/run/docker.sock"
START_WAIT = 30


def docker(*args, check=True, timeout=120):
    env = dict(os.environ)
    env.pop("DOCKER_HOST", None)
    return subprocess.run([DOCKER, *args], capture_output=True, text=True, check=check,
                          timeout=timeout, env=env)


def _answers():
    try:
        return docker("info", check=False, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def ensure_daemon(log_path):
    """None once a daemon answers, else why none can (the tests skip)."""
    if _answers():
        return None
    if os.geteuid() != 0:
        return "dockerd cannot start: not root"
    if not os.path.exists(DOCKERD):
        return "dockerd cannot start: no dockerd (apt-get install docker.io)"
    os.makedirs(os.path.dirname(os.path.abspath(log_path)), exist_ok=True)
    with open(log_path, "ab") as log:
        # A session of its own: it outlives the test, and ctest's pipes are
        # not held open by it.
        daemon = subprocess.Popen([DOCKERD], stdin=subprocess.DEVNULL, stdout=log,
                                  stderr=subprocess.STDOUT, start_new_session=True)
    deadline = time.monotonic() + START_WAIT
    while time.monotonic() < deadline:
        if _answers():
            return None
        if daemon.poll() is not None:
            break
        time.sleep(0.5)
    with open(log_path, errors="replace") as log:
        tail = "".join(log.readlines()[-5:])
    return f"dockerd cannot start (log {log_path}):\n{tail}"


def ensure_image():
    """The busybox image, made offline from Debian's static busybox."""
    if docker("image", "inspect", IMAGE, check=False).returncode == 0:
        return
    with tempfile.TemporaryDirectory() as root:
        os.mkdir(os.path.join(root, "bin"))
        shutil.copy2(BUSYBOX, os.path.join(root, "bin", "busybox"))
        tar = subprocess.Popen(["tar", "-C", root, "-c", "."], stdout=subprocess.PIPE)
        subprocess.run([DOCKER, "import", "-", IMAGE], stdin=tar.stdout, check=True,
                       capture_output=True, timeout=120)
        tar.stdout.close()
        if tar.wait() != 0:
            raise RuntimeError("tar failed")


class Containers:
    """Starts containers with names of their own; remove_all() removes every
    one of them, and only them."""

    def __init__(self):
        self.names = []

    def run(self, *options, command=("/bin/busybox", "httpd", "-f", "-p", "80"), tag=""):
        """The full id of a new container, or raises CalledProcessError; `tag`
        goes into its name."""
        name = f"freeport-test-{tag + '-' if tag else ''}{os.getpid()}-{uuid.uuid4().hex[:8]}"
        self.names.append(name)
        out = docker("run", "-d", "--name", name, *options, IMAGE, *command)
        return name, out.stdout.strip()

    def remove_all(self):
        for name in self.names:
            docker("rm", "-f", name, check=False)
        self.names.clear()


LOG = os.environ.get("FREEPORT_DOCKERD_LOG", os.path.join(tempfile.gettempdir(), "dockerd.log"))
_ready = []


def ready():
    """None once the daemon answers and the image is there, else why not:
    asked once per test run."""
    if not _ready:
        why_not = ensure_daemon(LOG)
        if why_not is None:
            ensure_image()
        _ready.append(why_not)
    return _ready[0]


def bindable(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
            return True
        except OSError:
            return False
