"""The macOS system and the container engines of a holder's user, run over
the libproc stand-in: a port held by a container engine's application
(Docker Desktop's backend, here a copy of Python in the simulation's folder
of applications, FREEPORT_APPLICATIONS) is freed by stopping its container
through the engine in its user's home, and where no engine believed about
that user answers, refused with the command to type. The engines are a
stand-in (tests/docker/fake_engine.py) run by users of the test's own. In a
PID namespace and session of its own."""

import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "linux"))
from harness import alive, runnable_by_anyone  # noqa: E402

STAGE = os.environ["FREEPORT_STAGE"]
FREEPORT = os.path.join(STAGE, "bin", "freeport")
APPLICATIONS = os.environ["FREEPORT_APPLICATIONS"]
FAKE = os.path.join(HERE, "..", "docker", "fake_engine.py")
ENGLISH = dict(os.environ, LC_ALL="C.UTF-8")
USERS = {"freeport-macos-u": 2661, "freeport-macos-v": 2662}
U, V = USERS.values()
STOP = f"POST /containers/{'f' * 12}/stop"
BY_HAND = "docker stop $(docker ps -q --filter publish="


def setUpModule():
    global ROOT, BACKEND, SCRIPT
    ROOT = tempfile.mkdtemp(prefix="freeport-macos-")
    os.chmod(ROOT, 0o755)
    for name, uid in USERS.items():
        home = os.path.join(ROOT, name)
        os.mkdir(home, 0o755)
        os.chown(home, uid, 65534)
        subprocess.run(["userdel", name], capture_output=True)
        subprocess.run(["useradd", "-u", str(uid), "-g", "65534", "-M", "-d", home, "-s",
                        "/usr/sbin/nologin", name], check=True)
    # Docker Desktop's backend, as the simulation's applications hold it.
    folder = os.path.join(APPLICATIONS, "Docker.app", "Contents", "MacOS")
    os.makedirs(folder, exist_ok=True)
    BACKEND = os.path.join(folder, "com.docker.backend")
    shutil.copy(os.path.realpath(sys.executable), BACKEND)
    SCRIPT = runnable_by_anyone(FAKE)


def tearDownModule():
    for name in USERS:
        subprocess.run(["userdel", name], capture_output=True)
    shutil.rmtree(os.path.join(APPLICATIONS, "Docker.app"), True)
    shutil.rmtree(ROOT, True)


def home(uid):
    return pwd.getpwuid(uid).pw_dir


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Engines(unittest.TestCase):
    def engine(self, user, port, *paths, exe=sys.executable, mode="desktop"):
        """A fake engine of `user` (root binding its sockets with
        --bound-by-root) serving `paths`; as Docker Desktop's backend it
        holds `port`, started by its user as on a Mac, where the user's own
        runs see it. Returns its process and the log of what it was asked."""
        log = tempfile.NamedTemporaryFile("r", prefix="freeport-macos-log-", delete=False)
        self.addCleanup(os.unlink, log.name)
        self.addCleanup(log.close)
        name = next(n for n, uid in USERS.items() if uid == user)
        os.chown(log.name, user, 65534)
        become = {} if mode != "desktop" else dict(user=user, group=65534, extra_groups=[])
        proc = subprocess.Popen([exe, SCRIPT, log.name, name, mode, str(port), *paths],
                                stdout=subprocess.PIPE, text=True, **become)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        self.assertEqual(proc.stdout.readline().strip(), "ready")
        return proc, log

    def tearDown(self):
        self.clear_homes()

    @staticmethod
    def clear_homes():
        """Each case's engines' folders are its own."""
        for uid in USERS.values():
            for top in (".docker", ".orbstack", ".colima"):
                path = os.path.join(home(uid), top)
                if os.path.islink(path):
                    os.unlink(path)
                shutil.rmtree(path, True)

    def socket_in(self, uid, place):
        folder = os.path.join(home(uid), place)
        os.makedirs(folder)
        top = os.path.join(home(uid), place.split("/")[0])
        subprocess.run(["chown", "-R", f"{uid}:65534", top], check=True)
        return os.path.join(folder, "docker.sock")

    def freeport(self, *args, user=None, exe=FREEPORT):
        extra = {} if user is None else dict(user=user, group=65534, extra_groups=[])
        run = subprocess.run([exe, "--json", "-w", "10", *args], capture_output=True, text=True,
                             timeout=60, env=ENGLISH, **extra)
        return run, json.loads(run.stdout) if run.stdout.startswith("{") else None

    def test_the_container_is_stopped_through_its_users_engine(self):
        anyone = os.path.join(os.path.dirname(runnable_by_anyone(os.path.join(STAGE, "bin"))),
                              "bin", "freeport")
        cases = [
            # where Docker Desktop, OrbStack and Colima put their sockets; as
            # root, and as the holder's own user
            (".docker/run", None),
            (".orbstack/run", None),
            (".colima/default", None),
            (".docker/run", U),
        ]
        for place, runner in cases:
            self.clear_homes()
            with self.subTest(place=place, runner=runner):
                port = free_port()
                path = self.socket_in(U, place)
                backend, log = self.engine(U, port, path, exe=BACKEND)
                run, report = self.freeport(str(port), user=runner,
                                            exe=FREEPORT if runner is None else anyone)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                owner = report["ports"][0]["owners"][0]
                self.assertEqual(owner["pid"], backend.pid)
                self.assertEqual(owner["result"], "ended", owner)
                self.assertEqual(owner["container"]["name"], "freeport-sock-fake-web", owner)
                self.assertIn(STOP, log.read())
                # The engine's application goes on: only its container stopped.
                self.assertTrue(alive(backend.pid))

    def test_an_engine_not_believed_about_the_holders_user_is_never_asked(self):
        def another_users_folder(port):
            # The holder's user's socket is a link into another user's home,
            # whose engine claims the port.
            theirs = self.socket_in(V, ".docker/run")
            ours = os.path.join(home(U), ".docker")
            os.makedirs(ours)
            os.chown(ours, U, 65534)
            os.symlink(os.path.dirname(theirs), os.path.join(ours, "run"))
            return self.engine(V, port, theirs, mode="claim")

        def served_by_another(port):
            # The file is the holder's user's, but another user listens on it.
            path = self.socket_in(U, ".docker/run")
            liar = self.engine(V, port, path, "--bound-by-root", mode="claim")
            os.chown(path, U, 65534)
            return liar

        def in_a_folder_others_write(port):
            path = self.socket_in(U, ".docker/run")
            os.chmod(os.path.dirname(path), 0o777)
            return self.engine(V, port, path, mode="claim")

        for attack, doubt in ((another_users_folder, "user 2662's, which speaks only of its own"),
                              (served_by_another, "served by user 2662, not by its owner"),
                              (in_a_folder_others_write, "in a folder that others")):
            self.clear_homes()
            with self.subTest(attack=attack.__name__):
                port = free_port()
                backend, _ = self.engine(U, port, exe=BACKEND)
                _, told = attack(port)
                run, report = self.freeport(str(port))
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                owner = report["ports"][0]["owners"][0]
                self.assertEqual(owner["pid"], backend.pid)
                self.assertNotEqual(owner["result"], "ended", owner)
                self.assertIn(BY_HAND + f"{port})", run.stdout)
                self.assertTrue(alive(backend.pid))
                self.assertEqual(told.read(), "", "the liar was asked")
                self.assertIn(doubt, owner["error"])

    def test_an_interrupt_ends_the_wait_for_an_engine_that_never_answers(self):
        port = free_port()
        backend, _ = self.engine(U, port, exe=BACKEND)
        _, asked = self.engine(U, port, self.socket_in(U, ".docker/run"), mode="stall")
        run = subprocess.Popen([FREEPORT, "--json", "-w", "120", str(port)], text=True,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENGLISH)
        self.addCleanup(run.kill)
        while "GET /containers/json" not in asked.read():
            asked.seek(0)
            time.sleep(0.05)
            self.assertIsNone(run.poll(), run.stderr.read() if run.poll() is not None else "")
        run.send_signal(2)
        # Well before the run's own deadline, which the engine's wait has.
        out, err = run.communicate(timeout=60)
        self.assertIn("interrupted", err)
        owner = json.loads(out)["ports"][0]["owners"][0]
        self.assertEqual(owner["pid"], backend.pid)
        self.assertEqual(owner["result"], "failed", owner)
        self.assertTrue(alive(backend.pid))

    def test_with_no_engine_it_is_refused_with_the_command_to_type(self):
        port = free_port()
        backend, _ = self.engine(U, port, exe=BACKEND)
        run, report = self.freeport(str(port))
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        owner = report["ports"][0]["owners"][0]
        self.assertEqual(owner["pid"], backend.pid)
        self.assertEqual(owner["service"]["name"], "Docker Desktop", owner)
        self.assertIn(BY_HAND + f"{port})", run.stdout)
        self.assertTrue(alive(backend.pid))


if __name__ == "__main__":
    unittest.main()
