"""Windows services under Wine's real service control manager: a service of
the tests' own holds a real port, and is stopped through the manager."""

import os
import shutil
import subprocess
import time
import unittest
import uuid

import test_wine
from test_wine import ENV, PREFIX, WineCase, tcp

SERVICE = os.environ["SERVICE_EXE"]
# Where the services' exe lives, as Windows and as Linux see it.
SERVICE_DIR = "C:\\freeport-services"
SERVICE_HOST_DIR = os.path.join(PREFIX, "drive_c", "freeport-services")

setUpModule = test_wine.setUpModule
tearDownModule = test_wine.tearDownModule


def sc(*args):
    """Wine's sc: its status and what it said."""
    result = subprocess.run(["wine", "sc", *args], env=ENV,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=60)
    return result.returncode, result.stdout.decode("gbk", "replace")


class Service:
    """A service of our own, installed and started through Wine's manager:
    it listens on 127.0.0.1:PORT. `mode` says how it takes a stop (see
    service.cpp)."""

    def __init__(self, port, mode="", display=None):
        os.makedirs(SERVICE_HOST_DIR, exist_ok=True)
        shutil.copy2(SERVICE, os.path.join(SERVICE_HOST_DIR, "service.exe"))
        # A name of its own: a service left over by an earlier run is no
        # concern of this one.
        self.name = "freeport-test-" + uuid.uuid4().hex[:8]
        self.display = display or self.name
        pid_file = os.path.join(SERVICE_HOST_DIR, self.name + ".pid")
        args = ["create", self.name, "binPath=", f"{SERVICE_DIR}\\service.exe {port} {mode}",
                "DisplayName=", self.display]
        status, out = sc(*args)
        if status != 0:
            raise AssertionError(f"sc create failed: {out}")
        sc("start", self.name)
        deadline = time.monotonic() + 60
        while not os.path.exists(pid_file) or not os.path.getsize(pid_file):
            if time.monotonic() > deadline:
                raise AssertionError(f"the service never ran: {sc('query', self.name)}")
            time.sleep(0.05)
        with open(pid_file) as f:
            self.pid = int(f.read())
        os.remove(pid_file)

    def state(self):
        for line in sc("query", self.name)[1].splitlines():
            if "STATE" in line:
                return line.split()[-1]
        return None

    def remove(self):
        # One that never stops is ended by its process: it is ours.
        if self.state() != "STOPPED":
            subprocess.run(["wine", "taskkill", "/pid", str(self.pid), "/f"], env=ENV,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        sc("delete", self.name)


class ServiceCase(WineCase):
    def service(self, port, mode="", display=None):
        service = Service(port, mode, display)
        self.addCleanup(service.remove)
        return service


class ServiceManagerTest(ServiceCase):
    """The service control manager as the Windows layer asks it."""

    def test_the_services_a_process_hosts(self):
        service = self.service(18601, display="Freeport Test Service")
        bystander = self.sleeper()
        lines, status = self.system("services", service.pid)
        self.assertEqual((lines, status), (["status=0 detail=",
                                            f"{service.name} | Freeport Test Service"], 0))
        self.assertEqual(self.system("services", bystander.pid), (["status=0 detail="], 0))

    def test_a_stop_reaches_stopped_and_frees_the_port(self):
        service = self.service(18602)
        self.assertEqual(self.system("held", 18602)[0], ["held"])
        lines, _ = self.system("stop", service.name, 30)
        self.assertEqual(lines, ["stopping", "status=0 detail="])
        self.assertEqual(service.state(), "STOPPED")
        self.assertEqual(self.system("held", 18602)[0], ["not held"])
        # Stopped already: nothing to do, and no error.
        self.assertEqual(self.system("stop", service.name, 30)[0],
                         ["stopping", "status=0 detail="])

    def test_a_stop_that_cannot_be_had_ends_nothing_within_the_wait(self):
        cases = [("refuses", 18603, "status=3"),  # it takes no stop
                 ("hangs", 18604, "status=5"),    # its handler never answers
                 ("lingers", 18605, "status=4")]  # stop pending, for ever
        for mode, port, expected in cases:
            with self.subTest(mode=mode):
                service = self.service(port, mode)
                start = time.monotonic()
                lines, _ = self.system("stop", service.name, 2)
                took = time.monotonic() - start
                self.assertEqual(lines[0], "stopping")
                self.assertTrue(lines[1].startswith(expected + " "), lines)
                self.assertEqual(self.system("held", port)[0], ["held"])
                test_wine.figure(f"Windows service that {mode} a stop: the manager's answer "
                                 f"after {took:.1f} s with a 2 s wait")

    def test_a_service_that_does_not_exist(self):
        lines, _ = self.system("stop", "freeport-test-none", 5, LC_ALL="C.UTF-8")
        self.assertEqual(lines[1], "status=7 detail=Service does not exist.")


if __name__ == "__main__":
    unittest.main()
