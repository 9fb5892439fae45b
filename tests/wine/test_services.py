"""Windows services under Wine's real service control manager: a service of
the tests' own holds a real port, and is stopped through the manager."""

import json
import os
import pty
import shutil
import subprocess
import time
import unittest
import uuid

import test_wine
from test_wine import ENV, FREEPORT, PREFIX, WineCase, drain, finish, read_until, tcp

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
        suffix = uuid.uuid4().hex[:8]
        self.name = "freeport-test-" + suffix
        # Display names are unique too, as on Windows.
        self.display = f"{display} {suffix}" if display else self.name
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
    """The service control manager as the Windows system layer asks it."""

    def test_what_keeps_a_process_is_the_service_it_hosts(self):
        service = self.service(18601, display="Freeport Test Service")
        bystander = self.sleeper()
        self.assertEqual(self.system("manager", service.pid)[0],
                         [f"Found name={service.name} display={service.display} "
                          f"stop=sc stop {service.name} detail="])
        self.assertEqual(self.system("manager", bystander.pid)[0], ["NotFound detail="])
        self.assertEqual(self.system("unit", service.pid)[0], [service.name])

    def test_a_stop_reaches_stopped_and_frees_the_port(self):
        service = self.service(18602)
        self.assertEqual(self.system("held", 18602)[0], ["held"])
        self.assertEqual(self.system("stop", service.name, 30)[0],
                         ["stopping", "Stopped detail="])
        self.assertEqual(service.state(), "STOPPED")
        self.assertEqual(self.system("held", 18602)[0], ["not held"])
        # Stopped already: nothing to do, and no error.
        self.assertEqual(self.system("stop", service.name, 30)[0],
                         ["stopping", "Stopped detail="])

    def test_a_stop_that_cannot_be_had_ends_nothing_within_the_wait(self):
        cases = [("refuses", 18603, "Refused detail=Invalid service control."),
                 ("hangs", 18604, "Failed detail=the service control manager did not take the "
                                  "request in time"),
                 ("lingers", 18605, "Failed detail=still stopping when the wait was over")]
        for mode, port, expected in cases:
            with self.subTest(mode=mode):
                service = self.service(port, mode)
                start = time.monotonic()
                lines, _ = self.system("stop", service.name, 2, LC_ALL="C.UTF-8")
                took = time.monotonic() - start
                self.assertEqual(lines, ["stopping", expected])
                if mode != "hangs":
                    self.assertEqual(self.system("held", port)[0], ["held"])
                    self.assertEqual(self.system("inspect", service.pid)[0][0][:9], "exists=1 ")
                test_wine.figure(f"Windows service that {mode} a stop: the system layer's answer "
                                 f"after {took:.1f} s with a 2 s wait (Wine's start included)")

    def test_a_service_that_does_not_exist(self):
        lines, _ = self.system("stop", "freeport-test-none", 5, LC_ALL="C.UTF-8")
        self.assertEqual(lines, ["stopping", "Failed detail=Service does not exist."])

    def test_ctrl_c_cuts_a_stop_short(self):
        service = self.service(18606, "lingers")
        pid, fd = pty.fork()
        if pid == 0:
            os.execvpe("wine", ["wine", test_wine.SYSTEM_PROBE, "stop", service.name, "600"],
                       dict(ENV, LC_ALL="C.UTF-8"))
        try:
            read_until(fd, b"stopping")
            # Once the request is out: the service says it is stopping.
            deadline = time.monotonic() + 30
            while service.state() != "STOP_PENDING" and time.monotonic() < deadline:
                time.sleep(0.05)
            os.write(fd, b"\x03")
            screen = read_until(fd, b"Interrupted", timeout=60)
            _, status = os.waitpid(pid, 0)
            pid = 0
        finally:
            if pid:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
            os.close(fd)
        self.assertIn(b"Interrupted detail=", screen)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)


class FreeingServicesTest(ServiceCase):
    """freeport.exe on a port a service holds: stopped through its manager."""

    def run_command(self, *args, **env):
        return subprocess.run(["wine", FREEPORT, *args], env=dict(ENV, **env),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)

    def only_owner(self, result):
        [port] = json.loads(result.stdout.decode("utf-8"))["ports"]
        [owner] = port["owners"]
        return port, owner

    def test_a_service_is_stopped_through_its_manager_and_named(self):
        service = self.service(18610, display="Freeport Test Service")
        self.set_listing(tcp("127.0.0.1:18610", "0.0.0.0:0", "LISTENING", service.pid))
        # What would be stopped, first: nothing is.
        # (a list is no failure; a dry run leaves the port held.)
        for args, status in ((["-n"], 1), (["--list"], 0)):
            with self.subTest(args=args):
                result = self.run_command(*args, "18610", "--json", LC_ALL="C.UTF-8")
                self.assertEqual(result.returncode, status, result.stderr)
                port, owner = self.only_owner(result)
                self.assertEqual((owner["pid"], owner["result"], owner["service"]),
                                 (service.pid, "listed",
                                  {"name": service.name, "displayName": service.display}))
                self.assertEqual(service.state(), "RUNNING")
        result = self.run_command("18610", "--json", LC_ALL="C.UTF-8")
        self.assertEqual(result.returncode, 0, result.stderr)
        port, owner = self.only_owner(result)
        self.assertTrue(port["free"])
        self.assertEqual((owner["pid"], owner["name"], owner["result"], owner["error"],
                          owner["container"], owner["service"]),
                         (service.pid, "service.exe", "ended", None, None,
                          {"name": service.name, "displayName": service.display}))
        # Stopped by its manager: a process ended by force leaves Wine's
        # manager saying RUNNING.
        self.assertEqual(service.state(), "STOPPED")
        self.assertEqual(self.system("held", 18610)[0], ["not held"])

    def test_the_text_report_names_the_service_in_the_users_language(self):
        service = self.service(18611, display="Freeport Test Service")
        self.set_listing(tcp("127.0.0.1:18611", "0.0.0.0:0", "LISTENING", service.pid))
        result = self.run_command("18611")
        self.assertEqual(result.returncode, 0, result.stderr)
        text = result.stdout.decode("gbk")
        self.assertIn(f"pid {service.pid} service.exe：服务 {service.name}（{service.display}）"
                      "已停止", text.replace("进程 ", "pid "))
        self.assertIn("18611：已空闲", text)
        self.assertEqual(service.state(), "STOPPED")

    def test_a_service_that_takes_no_stop_is_refused_and_keeps_running(self):
        service = self.service(18612, "refuses")
        self.set_listing(tcp("127.0.0.1:18612", "0.0.0.0:0", "LISTENING", service.pid))
        result = self.run_command("18612", "--json", LC_ALL="C.UTF-8")
        self.assertEqual(result.returncode, 1, result.stderr)
        port, owner = self.only_owner(result)
        self.assertFalse(port["free"])
        self.assertEqual((owner["result"], owner["service"]["name"]), ("refused", service.name))
        self.assertEqual(owner["error"], "its manager did not stop it: Invalid service control.; "
                                         f"stop it by hand: sc stop {service.name} from an "
                                         "administrator's console")
        self.assertEqual(service.state(), "RUNNING")
        self.assertEqual(self.system("inspect", service.pid)[0][0][:9], "exists=1 ")

    def test_a_service_that_never_answers_costs_the_wait_and_ends_nothing(self):
        for mode, port, error in [
                ("hangs", 18613, "the service control manager did not take the request in time"),
                ("lingers", 18614, "still stopping when the wait was over")]:
            with self.subTest(mode=mode):
                service = self.service(port, mode)
                self.set_listing(tcp(f"127.0.0.1:{port}", "0.0.0.0:0", "LISTENING", service.pid))
                start = time.monotonic()
                result = self.run_command(str(port), "--wait", "1", "--json", LC_ALL="C.UTF-8")
                took = time.monotonic() - start
                self.assertEqual(result.returncode, 1, result.stderr)
                _, owner = self.only_owner(result)
                self.assertEqual((owner["result"], owner["service"]["name"]),
                                 ("failed", service.name))
                self.assertTrue(owner["error"].startswith("its manager did not stop it: " + error),
                                owner["error"])
                self.assertIn(f"sc stop {service.name}", owner["error"])
                # (Wine's manager itself ends a service whose handler hangs,
                # some seconds later.)
                if mode == "lingers":
                    self.assertEqual(self.system("inspect", service.pid)[0][0][:9], "exists=1 ")
                test_wine.figure(f"Windows service that {mode} a stop, freeport --wait 1: "
                                 f"run took {took:.1f} s (Wine's start included)")

    def test_ctrl_c_during_a_stop_reports_and_fails(self):
        service = self.service(18615, "lingers")
        self.set_listing(tcp("127.0.0.1:18615", "0.0.0.0:0", "LISTENING", service.pid))
        pid, fd = pty.fork()
        if pid == 0:
            os.execvpe("wine", ["wine", FREEPORT, "--wait", "600", "18615"],
                       dict(ENV, LC_ALL="C.UTF-8"))
        try:
            deadline = time.monotonic() + 60
            while service.state() != "STOP_PENDING" and time.monotonic() < deadline:
                drain(fd)
                time.sleep(0.05)
            self.assertEqual(service.state(), "STOP_PENDING", "the stop was never asked")
            os.write(fd, b"\x03")
            screen, status = finish(pid, fd, timeout=60)
            pid = 0
        finally:
            if pid:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
            os.close(fd)
        flat = screen.replace("\n", "")
        self.assertIn(f"pid {service.pid} service.exe: service {service.name} not stopped "
                      "(interrupted before it was ended)", flat)
        self.assertIn("18615: still in use", flat)
        self.assertEqual(os.waitstatus_to_exitcode(status), 1)

    def test_the_dialogue_still_ends_a_service_process_with_taskkill(self):
        # Unchanged: one service in its process is no shared host.
        service = self.service(18616)
        self.set_listing(tcp("127.0.0.1:18616", "0.0.0.0:0", "LISTENING", service.pid))
        result = subprocess.run(["wine", FREEPORT], env=ENV, input=b"18616\r\n\r\n",
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.stdout, test_wine.gbk(test_wine.PROMPT + test_wine.DONE))
        self.assertEqual(result.returncode, 0)
        deadline = time.monotonic() + 30
        while (self.system("inspect", service.pid)[0][0][:9] != "exists=0 "
               and time.monotonic() < deadline):
            time.sleep(0.1)
        self.assertEqual(self.system("inspect", service.pid)[0][0][:9], "exists=0 ")


if __name__ == "__main__":
    unittest.main()
