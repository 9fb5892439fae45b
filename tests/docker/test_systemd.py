"""freeport inside a container whose init is systemd: units stopped through
systemd's bus, never killed, so that Restart= cannot bring them back; init's
own sockets freed by stopping their socket unit; a user systemd will not
obey told how to do it by hand; a scope's process ended as any other; a
unit matched by its own name."""

import json
import os
import subprocess
import time
import unittest
import uuid

import dockerd
import systemd_image

FREEPORT = os.environ.get("FREEPORT", "")

UNITS = {
    "web.service": """[Unit]
Description=A test web server
StartLimitIntervalSec=0
[Service]
ExecStart=/usr/bin/python3 -m http.server 18111
Restart=always
RestartSec=0
""",
    "echo.socket": """[Unit]
Description=A test socket
[Socket]
ListenStream=18112
""",
    "echo.service": """[Service]
ExecStart=/usr/bin/python3 -c "import socket, time; s = socket.socket(fileno=3); time.sleep(1000)"
""",
    "whose-web.service": """[Unit]
Description=A test web server matched by its name
StartLimitIntervalSec=0
[Service]
ExecStart=/usr/bin/python3 -m http.server 18115
Restart=always
RestartSec=0
""",
    "alice.service": """[Unit]
Description=Alice's server
[Service]
User=alice
ExecStart=/usr/bin/python3 -m http.server 18113
Restart=always
""",
}


class Systemd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = dockerd.ready() or systemd_image.ensure()
        if why:
            raise unittest.SkipTest(why)
        cls.name = f"freeport-systemd-{os.getpid()}-{uuid.uuid4().hex[:8]}"
        dockerd.docker("run", "-d", "--name", cls.name, "--cap-add", "SYS_ADMIN",
                       "-v", "/sys/fs/cgroup:/sys/fs/cgroup:rw", "--stop-signal", "SIGRTMIN+3",
                       systemd_image.IMAGE, "/lib/systemd/systemd")
        try:
            deadline = time.monotonic() + 60
            while cls.sh("systemctl is-system-running", check=False).stdout.strip() not in (
                    "running", "degraded"):
                if time.monotonic() > deadline:
                    raise RuntimeError("systemd did not come up")
                time.sleep(0.2)
            for unit, text in UNITS.items():
                cls.sh(f"cat > /etc/systemd/system/{unit} <<'EOF'\n{text}EOF")
            cls.sh("useradd -m alice && systemctl daemon-reload")
            dockerd.docker("cp", FREEPORT, f"{cls.name}:/usr/local/bin/freeport")
        except BaseException:
            dockerd.docker("rm", "-f", cls.name, check=False)
            raise

    @classmethod
    def tearDownClass(cls):
        dockerd.docker("rm", "-f", cls.name, check=False)

    @classmethod
    def sh(cls, script, check=True):
        return dockerd.docker("exec", cls.name, "sh", "-c", script, check=check)

    def freeport(self, *args, user=None):
        command = "freeport --json " + " ".join(args)
        if user:
            command = f"su {user} -s /bin/sh -c '{command}'"
        run = self.sh(command, check=False)
        self.assertIn(run.returncode, (0, 1), run.stderr)
        return run.returncode, json.loads(run.stdout)

    def active(self, unit):
        return self.sh(f"systemctl is-active {unit}", check=False).stdout.strip()

    def listening(self, port):
        return f":{port} " in self.sh("ss -Hltn").stdout

    def start(self, *units):
        self.sh("systemctl start " + " ".join(units))
        deadline = time.monotonic() + 10
        while not all(self.active(u) == "active" for u in units):
            self.assertLess(time.monotonic(), deadline, units)
            time.sleep(0.05)

    def test_a_unit_that_restarts_is_stopped_never_killed(self):
        self.start("web.service")
        pid = int(self.sh("systemctl show -p MainPID --value web.service").stdout)
        while not self.listening(18111):
            time.sleep(0.05)
        status, report = self.freeport("18111")
        self.assertEqual(status, 0, report)
        [owner] = report["ports"][0]["owners"]
        self.assertEqual((owner["pid"], owner["result"]), (pid, "ended"))
        self.assertEqual(owner["unit"], {"name": "web.service",
                                         "displayName": "A test web server"})
        # Killed, it would be back 25 ms later: stopped, it stays down.
        time.sleep(1)
        self.assertEqual(self.active("web.service"), "inactive")
        self.assertFalse(self.listening(18111))

    def test_inits_socket_is_freed_by_stopping_its_socket_unit_and_service(self):
        for activated in (False, True):
            with self.subTest(activated=activated):
                self.start("echo.socket")
                if activated:
                    self.sh("python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", 18112))'")
                    self.start("echo.service")
                status, report = self.freeport("18112")
                self.assertEqual(status, 0, report)
                units = {o["unit"]["name"] for o in report["ports"][0]["owners"]}
                self.assertIn("echo.socket", units)
                self.assertEqual(self.active("echo.socket"), "inactive")
                self.assertEqual(self.active("echo.service"), "inactive")
                self.assertEqual(self.sh("ps -o pid= -p 1").stdout.strip(), "1")

    def test_a_dry_run_names_the_unit_and_stops_nothing(self):
        self.start("web.service")
        while not self.listening(18111):
            time.sleep(0.05)
        status, report = self.freeport("-n", "18111")
        self.assertEqual(status, 1)
        [owner] = report["ports"][0]["owners"]
        self.assertEqual((owner["result"], owner["unit"]["name"]), ("listed", "web.service"))
        self.assertEqual(self.active("web.service"), "active")
        self.sh("systemctl stop web.service")

    def test_only_the_units_own_name_stops_it_through_systemd(self):
        # Neither its program (python3) nor its command line says the name.
        self.start("whose-web.service")
        pid = int(self.sh("systemctl show -p MainPID --value whose-web.service").stdout)
        while not self.listening(18115):
            time.sleep(0.05)
        status, report = self.freeport("--only", "web.service", "18115")
        self.assertEqual(status, 1, report)
        [owner] = report["ports"][0]["owners"]
        self.assertEqual((owner["pid"], owner["result"], owner["error"]),
                         (pid, "refused", "does not match --only web.service"))
        self.assertFalse(report["ports"][0]["free"])
        self.assertEqual(self.active("whose-web.service"), "active")
        self.assertEqual(
            int(self.sh("systemctl show -p MainPID --value whose-web.service").stdout), pid)
        status, report = self.freeport("--only", "'whose-*'", "18115")
        self.assertEqual(status, 0, report)
        [owner] = report["ports"][0]["owners"]
        self.assertEqual((owner["pid"], owner["result"]), (pid, "ended"))
        self.assertEqual(owner["unit"]["name"], "whose-web.service")
        # Killed, Restart= would bring it back at once: stopped, it stays down.
        time.sleep(1)
        self.assertEqual(self.active("whose-web.service"), "inactive")
        self.assertFalse(self.listening(18115))

    def test_a_user_systemd_refuses_is_told_the_command_and_nothing_is_ended(self):
        self.start("alice.service")
        pid = int(self.sh("systemctl show -p MainPID --value alice.service").stdout)
        while not self.listening(18113):
            time.sleep(0.05)
        status, report = self.freeport("18113", user="alice")
        self.assertEqual(status, 1)
        [owner] = report["ports"][0]["owners"]
        self.assertEqual((owner["pid"], owner["result"]), (pid, "failed"))
        self.assertIn("sudo systemctl stop alice.service", owner["error"])
        self.assertEqual(self.active("alice.service"), "active")
        self.assertEqual(int(self.sh("systemctl show -p MainPID --value alice.service").stdout),
                         pid)
        self.sh("systemctl stop alice.service")

    def test_a_scopes_process_is_ended_as_any_other(self):
        self.sh("systemd-run --scope --unit=freeport-scope python3 -m http.server 18114 "
                ">/dev/null 2>&1 &")
        deadline = time.monotonic() + 10
        while not self.listening(18114):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        status, report = self.freeport("18114")
        self.assertEqual(status, 0, report)
        [owner] = report["ports"][0]["owners"]
        self.assertEqual((owner["result"], owner["unit"]), ("ended", None))


if __name__ == "__main__":
    unittest.main()
