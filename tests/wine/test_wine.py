"""freeport.exe end to end under Wine: a real console, Wine's real taskkill
ending real Wine processes, and a fake netstat that prints our listing."""

import atexit
import json
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from figures import figure  # noqa: E402,F401

FREEPORT = os.environ["FREEPORT_EXE"]
FAKE_NETSTAT = os.environ["FAKE_NETSTAT_EXE"]
FAKE_TASKKILL = os.environ["FAKE_TASKKILL_EXE"]
SLEEPER = os.environ["SLEEPER_EXE"]
MESSAGE_PIPE = os.environ["MESSAGE_PIPE_EXE"]
VERSION_READER = os.environ["VERSION_READER_EXE"]
QUOTING_CHECK = os.environ.get("QUOTING_CHECK_EXE")
SYSTEM_PROBE = os.environ.get("SYSTEM_PROBE_EXE")
LISTENER = os.environ.get("LISTENER_EXE")
SPAWNER = os.environ.get("SPAWNER_EXE")
REUSER = os.environ.get("REUSER_EXE")
VERSION = os.environ["FREEPORT_VERSION"]
PREFIX = os.environ["FREEPORT_WINEPREFIX"]


_NOBODY_HOME = []


def nobody_home():
    """A home for Wine run as nobody, and copies of our programs nobody can
    run: the build may lie under a folder that only its owner may enter."""
    if not _NOBODY_HOME:
        home = tempfile.mkdtemp(prefix="freeport-wine-nobody-")
        os.chmod(home, 0o755)
        os.chown(home, 65534, 65534)
        atexit.register(shutil.rmtree, home, True)
        bin_dir = os.path.join(home, "bin")
        os.makedirs(bin_dir)
        os.chmod(bin_dir, 0o755)
        for exe in (FREEPORT, FAKE_NETSTAT, SYSTEM_PROBE):
            if exe:
                shutil.copy2(exe, bin_dir)
        _NOBODY_HOME.append(home)
    return _NOBODY_HOME[0]


def nobody_copy(exe):
    return os.path.join(nobody_home(), "bin", os.path.basename(exe))
SYSTEM32 = os.path.join(PREFIX, "drive_c", "windows", "system32")
TASKKILL = os.path.join(SYSTEM32, "taskkill.exe")
TASKKILL_BACKUP = os.path.join(PREFIX, "taskkill.exe.wine")

# Chinese ANSI code page (936, GBK) for every Wine process; native netstat
# (ours) first, Wine's own taskkill unless one of ours is put in its place.
ENV = dict(
    os.environ,
    WINEPREFIX=PREFIX,
    WINEARCH="win64",
    WINEDEBUG="-all",
    WINEDLLOVERRIDES="netstat.exe=n;taskkill.exe=n,b;winemenubuilder.exe=d",
    LC_ALL="zh_CN.UTF-8",
)
ENV.pop("DISPLAY", None)

PROMPT = "输入端口号："
DONE = "完成"
INVALID = "端口号无效\r\n"
NO_OWNER = "未找到占用该端口的进程\r\n"
OS_ERROR = "操作系统错误\r\n"
SYSTEM = "该端口由系统进程占用，无法结束\r\n"
OWNER_EXITED = "占用该端口的进程已退出\r\n"

# Wine's own system processes, as Windows before 8.1 cannot be asked about them.
WINE_SYSTEM = ("services.exe", "winedevice.exe", "plugplay.exe", "svchost.exe", "rpcss.exe",
               "explorer.exe")

HEADER = "\r\n活动连接\r\n\r\n  协议  本地地址          外部地址        状态           PID\r\n"


def gbk(text):
    return text.encode("gbk")


def wine(*args, **kwargs):
    return subprocess.run(["wine", *args], env=ENV, **kwargs)


def setUpModule():
    # A server left over from an earlier run may hold the prefix: start clean.
    subprocess.run(["wineserver", "-k"], env=ENV, stderr=subprocess.DEVNULL)
    if not os.path.exists(os.path.join(SYSTEM32, "kernel32.dll")):
        subprocess.run(["wineboot", "-i"], env=ENV, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=ENV, check=True)
    # Keeping the server up spares every run its start and shutdown.
    subprocess.run(["wineserver", "-p"], env=ENV, check=True)
    # The first runs after a start may keep a captured pipe open through
    # Wine's own services: one run with nothing captured settles them.
    subprocess.run(["wine", "cmd", "/c", "exit"], env=ENV, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    if not os.path.exists(TASKKILL_BACKUP):
        shutil.copy2(TASKKILL, TASKKILL_BACKUP)
    shutil.copy2(FAKE_NETSTAT, os.path.join(SYSTEM32, "netstat.exe"))
    if REUSER:
        shutil.copy2(REUSER, os.path.join(SYSTEM32, "reuser.exe"))


def tearDownModule():
    restore_taskkill()
    subprocess.run(["wineserver", "-k"], env=ENV)


def restore_taskkill():
    shutil.copy2(TASKKILL_BACKUP, TASKKILL)


class Sleeper:
    """A Wine process of our own for freeport to end, or to leave alone."""

    def __init__(self, *args, cwd=None):
        self.proc = subprocess.Popen(["wine", SLEEPER, *args], env=ENV, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, cwd=cwd)
        self.pid = int(self.proc.stdout.readline())

    def ended(self, timeout=20):
        try:
            self.proc.wait(timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def tcp(local, foreign, state, pid):
    return f"  TCP    {local:<22} {foreign:<22} {state:<15} {pid}\r\n"


def udp(local, pid):
    return f"  UDP    {local:<22} {'*:*':<38} {pid}\r\n"


class WineCase(unittest.TestCase):
    """Sleepers, the fake listing and what the fake tools were given."""

    def setUp(self):
        self.sleepers = []
        for name in ("netstat-args.txt", "taskkill-args.txt"):
            path = os.path.join(SYSTEM32, name)
            if os.path.exists(path):
                os.remove(path)
        self.addCleanup(restore_taskkill)

    def tearDown(self):
        for sleeper in self.sleepers:
            sleeper.stop()

    def sleeper(self, *args, cwd=None):
        sleeper = Sleeper(*args, cwd=cwd)
        self.sleepers.append(sleeper)
        return sleeper

    def listener(self, port, protocol, *extra, **kwargs):
        listener = Listener(port, protocol, *extra, **kwargs)
        self.sleepers.append(listener)
        return listener

    def system(self, *args, **env):
        result = subprocess.run(["wine", SYSTEM_PROBE, *map(str, args)], env=dict(ENV, **env),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, timeout=120)
        return result.stdout.decode("utf-8").splitlines(), result.returncode

    def forced_reuse(self):
        """Readies a PID reuse: the fake listing, given FAKE_NETSTAT_REUSE=PID,
        ends PID and has the reuser give PID to a newcomer before it prints.
        The reuser holds enough processes to free at once that it takes no
        time then, however busy the machine. Returns what reads the
        newcomer's PID and the processes started for it, and ends the
        newcomer when the test is over."""
        for name in ("reused.txt", "reuse-target.txt"):
            if os.path.exists(os.path.join(SYSTEM32, name)):
                os.remove(os.path.join(SYSTEM32, name))
        reuser = subprocess.Popen(["wine", os.path.join(SYSTEM32, "reuser.exe"), "--hold", "300"],
                                  env=ENV, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(reuser.wait)
        self.addCleanup(reuser.stdout.close)
        self.addCleanup(lambda: reuser.poll() is None and reuser.kill())
        # Its copies inherit the pipe: where it dies before "ready", only a
        # bounded wait tells.
        ready, _, _ = select.select([reuser.stdout], [], [], 120)
        line = reuser.stdout.readline() if ready else b""
        if line != b"ready\n":
            self.skipTest(f"the reuse helper could not start its processes ({line!r}, "
                          f"status {reuser.poll()}): nothing of freeport was tried")

        def newcomer():
            # On a busy machine the reuser may still be taking IDs when the
            # listing's wait for it is over.
            try:
                reuser.wait(timeout=180)
            except subprocess.TimeoutExpired:
                pass
            path = os.path.join(SYSTEM32, "reused.txt")
            if not os.path.exists(path):
                # Wine hands out IDs as it will: without the reuse there is
                # nothing to check here.
                self.skipTest(f"Wine did not give the PID to a newcomer (reuser status {reuser.poll()})")
            with open(path) as f:
                pid, tries = map(int, f.read().split())
            self.addCleanup(self.system, "end", pid)
            return pid, tries
        return newcomer

    def alive(self, pid, name):
        lines, _ = self.system("inspect", pid)
        return lines[0].startswith(f"exists=1 name={name} ")

    def set_listing(self, text):
        with open(os.path.join(SYSTEM32, "listing.txt"), "wb") as f:
            f.write(gbk(HEADER + text))

    def args_of(self, tool):
        path = os.path.join(SYSTEM32, f"{tool}-args.txt")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read().decode("utf-8").split("\0")[:-1]

    def run_freeport(self, stdin_bytes, **env):
        return subprocess.run(["wine", FREEPORT], env=dict(ENV, **env), input=stdin_bytes,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)


class WineTest(WineCase):
    """The interactive run."""

    def test_system_process_is_never_handed_to_the_termination_tool(self):
        shutil.copy2(FAKE_TASKKILL, TASKKILL)
        self.set_listing(tcp("0.0.0.0:445", "0.0.0.0:0", "LISTENING", 4)
                         + tcp("[::]:445", "[::]:0", "LISTENING", 4))
        result = self.run_freeport(b"445\r\n\r\n")
        self.assertEqual(result.stdout, gbk(PROMPT + SYSTEM + DONE))
        self.assertEqual(result.returncode, 1)
        self.assertIsNone(self.args_of("taskkill"), "the termination tool was started")

    def test_a_pid_reused_after_the_listing_is_not_handed_to_the_termination_tool(self):
        shutil.copy2(FAKE_TASKKILL, TASKKILL)
        holder = self.listener(18491, "tcp")
        self.set_listing(tcp("127.0.0.1:18491", "0.0.0.0:0", "LISTENING", holder.pid))
        newcomer = self.forced_reuse()
        result = self.run_freeport(b"18491\r\n\r\n", FAKE_NETSTAT_REUSE=str(holder.pid))
        pid, _ = newcomer()
        self.assertEqual(pid, holder.pid)
        self.assertEqual(result.stdout, gbk(PROMPT + OWNER_EXITED + DONE))
        self.assertEqual(result.returncode, 1)
        self.assertIsNone(self.args_of("taskkill"), "the newcomer's PID went to the tool")
        self.assertTrue(self.alive(pid, "reuser.exe"), "the newcomer was ended")

    def test_message_mode_pipe_with_an_empty_and_a_long_message(self):
        target = self.sleeper()
        self.set_listing(tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", target.pid))
        # An empty message first, then one longer than any read buffer.
        result = subprocess.run(["wine", MESSAGE_PIPE, FREEPORT, "", " " * 6000 + "8080\\r\\n",
                                 "\\r\\n"], env=ENV, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.stdout, gbk(PROMPT + DONE))
        self.assertEqual(result.returncode, 0)
        self.assertTrue(target.ended())

    def test_a_listing_that_never_ends_is_ended_and_its_owner_still_is(self):
        target = self.sleeper()
        self.set_listing(tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", target.pid))
        start = time.monotonic()
        result = self.run_freeport(b"8080\r\n\r\n", FAKE_NETSTAT_HANG="1")
        took = time.monotonic() - start
        self.assertEqual(result.stdout, gbk(PROMPT + DONE))
        self.assertEqual(result.returncode, 0)
        self.assertTrue(target.ended())
        figure(f"Windows listing tool that never ends: ended by freeport, run took {took:.1f} s")

    def test_ends_the_owner_of_the_local_port_and_no_decoy(self):
        target, *decoys = [self.sleeper() for _ in range(5)]
        self.set_listing(
            tcp("0.0.0.0:18080", "0.0.0.0:0", "LISTENING", decoys[0].pid)
            + tcp("127.0.0.1:50000", "127.0.0.1:8080", "ESTABLISHED", decoys[1].pid)
            + tcp("10.0.80.80:443", "0.0.0.0:0", "LISTENING", decoys[2].pid)
            + tcp("0.0.0.0:80800", "0.0.0.0:0", "LISTENING", decoys[3].pid)
            + tcp("127.0.0.1:8080", "127.0.0.1:50001", "TIME_WAIT", 0)
            + tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", target.pid)
            + tcp("[::]:8080", "[::]:0", "LISTENING", decoys[0].pid))
        result = self.run_freeport(b"8080\r\n\r\n")
        self.assertEqual(result.stdout, gbk(PROMPT + DONE))
        self.assertEqual(result.returncode, 0)
        self.assertTrue(target.ended(), "the owner of port 8080 is still running")
        self.assertTrue(all(d.alive() for d in decoys), "a decoy was ended")
        self.assertEqual(self.args_of("netstat"), [r"C:\windows\system32\netstat.exe", "-ano"])

    def test_port_typed_in_fullwidth_digits_with_ideographic_spaces(self):
        target = self.sleeper()
        self.set_listing(udp("0.0.0.0:5353", target.pid))
        result = self.run_freeport(gbk("\u3000５３５３ \r\n\r\n"))
        self.assertEqual(result.stdout, gbk(PROMPT + DONE))
        self.assertEqual(result.returncode, 0)
        self.assertTrue(target.ended())

    def test_redirected_input_of_every_kind(self):
        cases = [b"8080\n\n", b"8080\r\r", b"8080\r\n", b"8080",
                 # PowerShell 5.1's `echo 8080 > port.txt` writes UTF-16LE with
                 # a byte-order mark; editors write UTF-8 with one.
                 "\ufeff8080\r\n\r\n".encode("utf-16-le"),
                 "\ufeff\u3000８０８０\r\n\r\n".encode("utf-16-le"),
                 "\ufeff８０８０\r\n\r\n".encode("utf-8")]
        for stdin in cases:
            with self.subTest(stdin=stdin):
                target = self.sleeper()
                self.set_listing(tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", target.pid))
                result = self.run_freeport(stdin)
                self.assertEqual(result.stdout, gbk(PROMPT + DONE))
                self.assertEqual(result.returncode, 0)
                self.assertTrue(target.ended())

    def test_invalid_ports_read_no_listing_and_end_nothing(self):
        bystander = self.sleeper()
        self.set_listing(tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", bystander.pid))
        for port in [b"", b"   ", b"0", b"65536", b"80 80", b"-8080", b"8080x", b"\xff\xfe",
                     b"8080\x00"]:
            with self.subTest(port=port):
                result = self.run_freeport(port + b"\r\n\r\n")
                self.assertEqual(result.stdout, gbk(PROMPT + INVALID + DONE))
                self.assertEqual(result.returncode, 1)
                self.assertIsNone(self.args_of("netstat"), "the listing was read")
        self.assertTrue(bystander.alive())

    def test_port_nobody_owns(self):
        bystander = self.sleeper()
        self.set_listing(tcp("0.0.0.0:80", "0.0.0.0:0", "LISTENING", bystander.pid)
                         + tcp("127.0.0.1:9999", "127.0.0.1:80", "TIME_WAIT", 0))
        result = self.run_freeport(b"9999\r\n\r\n")
        self.assertEqual(result.stdout, gbk(PROMPT + NO_OWNER + DONE))
        self.assertEqual(result.returncode, 1)
        self.assertTrue(bystander.alive())

    def test_input_ending_at_the_prompt_requests_nothing(self):
        result = self.run_freeport(b"")
        self.assertEqual(result.stdout, gbk(PROMPT))
        self.assertEqual(result.returncode, 1)
        self.assertIsNone(self.args_of("netstat"))

    def test_termination_tool_missing(self):
        target = self.sleeper()
        self.set_listing(tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", target.pid))
        os.remove(TASKKILL)
        result = self.run_freeport(b"8080\r\n\r\n")
        self.assertEqual(result.stdout, gbk(PROMPT + OS_ERROR + DONE))
        self.assertEqual(result.returncode, 1)
        self.assertTrue(target.alive())

    def test_listing_tool_missing(self):
        netstat = os.path.join(SYSTEM32, "netstat.exe")
        os.remove(netstat)
        self.addCleanup(shutil.copy2, FAKE_NETSTAT, netstat)
        result = self.run_freeport(b"8080\r\n\r\n")
        self.assertEqual(result.stdout, gbk(PROMPT + OS_ERROR + DONE))
        self.assertEqual(result.returncode, 1)

    def test_termination_tool_gets_the_owner_whole_and_only_its_stderr_is_shown(self):
        shutil.copy2(FAKE_TASKKILL, TASKKILL)
        for owner in ['12"34', '\\"x\\', "a\\\\b", "端口4242"]:
            with self.subTest(owner=owner):
                self.set_listing(tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", owner))
                result = self.run_freeport(b"8080\r\n\r\n")
                self.assertEqual(result.stdout, gbk(PROMPT + DONE))
                self.assertIn(b"FAKE TASKKILL STDERR", result.stderr)
                self.assertNotIn(b"FAKE TASKKILL STDOUT", result.stderr)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(self.args_of("taskkill"),
                                 [r"C:\windows\system32\taskkill.exe", "/pid", owner, "/f"])

    def test_quoting_survives_the_system_parser(self):
        out = wine(QUOTING_CHECK, stdout=subprocess.PIPE, timeout=120)
        figure("Windows " + out.stdout.decode("utf-8").strip() + " by CommandLineToArgvW")
        self.assertEqual(out.returncode, 0, out.stdout)

    def test_bad_input_in_the_chinese_code_page_reaches_no_tool(self):
        for stdin in [b"\x81\r\n\r\n",               # a GBK lead byte alone
                      b"\x80\xff80\r\n\r\n",          # bytes GBK does not use
                      b"8" * (1 << 20) + b"\r\n\r\n",   # a port line of 1 MiB
                      b"80\x0080\r\n\r\n",
                      gbk("８０８０") + b"\xa3\r\n\r\n"]:
            with self.subTest(stdin=stdin[:16]):
                result = self.run_freeport(stdin)
                self.assertEqual(result.stdout, gbk(PROMPT + INVALID + DONE))
                self.assertEqual(result.returncode, 1)
                self.assertIsNone(self.args_of("netstat"), "the listing was read")
        figure("Windows console input: 5 hostile inputs in code page 936 "
               "(lone lead byte, unused bytes, 1 MiB, NUL, cut character): no tool was started")

    def test_broken_listings_end_nothing(self):
        bystander = self.sleeper()
        owner_line = tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", bystander.pid)
        for name, listing in [("empty", b""),
                              ("10 MiB without a break", b"8080 " * (2 << 20)),
                              ("owner line cut short", gbk(HEADER + owner_line.rstrip("\r\n")))]:
            with self.subTest(listing=name):
                with open(os.path.join(SYSTEM32, "listing.txt"), "wb") as f:
                    f.write(listing)
                result = self.run_freeport(b"8080\r\n\r\n")
                self.assertEqual(result.stdout, gbk(PROMPT + NO_OWNER + DONE))
                self.assertEqual(result.returncode, 1)
        self.assertTrue(bystander.alive())
        figure("Windows listing faults: empty, 10 MiB without a break, owner line cut short: "
               "nothing was ended")

    def test_owner_first_in_a_huge_listing_stops_the_reading(self):
        target = self.sleeper()
        self.set_listing(tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", target.pid)
                         + tcp("0.0.0.0:1", "0.0.0.0:0", "LISTENING", 4) * 400000)
        result = self.run_freeport(b"8080\r\n\r\n")
        self.assertEqual(result.stdout, gbk(PROMPT + DONE))
        self.assertEqual(result.returncode, 0)
        self.assertTrue(target.ended())

    def test_version_resource_carries_the_release_version(self):
        out = wine(VERSION_READER, FREEPORT, stdout=subprocess.PIPE, check=True, timeout=60)
        fields = dict(line.split("=", 1) for line in out.stdout.decode("utf-8").splitlines())
        major, minor, patch = VERSION.split(".")
        self.assertEqual(fields["Fixed"], f"{major}.{minor}.{patch}.0")
        self.assertEqual(fields["ProductVersion"], VERSION)
        self.assertEqual(fields["FileVersion"], VERSION)
        self.assertEqual(fields["ProductName"], "freeport")
        self.assertEqual(fields["OriginalFilename"], "freeport.exe")
        self.assertIn("MIT", fields["LegalCopyright"])
        self.assertTrue(fields["FileDescription"])

    def start_console(self, **env):
        """freeport on a terminal of its own, with the terminal's suspend key
        off so that Ctrl+Z reaches it, as on a Windows console."""
        pid, fd = pty.fork()
        if pid == 0:
            os.execvpe("sh", ["sh", "-c", 'stty susp undef; exec wine "$0"', FREEPORT],
                       dict(ENV, LC_ALL="C.UTF-8", **env))
        return pid, fd

    def finish_console(self, pid, fd, timeout=30):
        return finish(pid, fd, timeout)

    def test_ctrl_z_ends_input_at_either_prompt(self):
        pid, fd = self.start_console()
        try:
            read_until(fd, PROMPT.encode())
            type_when_read(fd, b"\x1a\r")
            visible, status = self.finish_console(pid, fd)
        finally:
            os.close(fd)
        self.assertEqual(os.waitstatus_to_exitcode(status), 1)
        self.assertNotIn(DONE, visible)
        self.assertNotIn("端口号无效", visible)
        self.assertIsNone(self.args_of("netstat"), "the listing was read")

        target = self.sleeper()
        self.set_listing(tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", target.pid))
        pid, fd = self.start_console()
        try:
            read_until(fd, PROMPT.encode())
            type_when_read(fd, b"8080\r")
            read_until(fd, DONE.encode())
            self.assertTrue(target.ended())
            type_when_read(fd, b"\x1a\r")
            _, status = self.finish_console(pid, fd)
        finally:
            os.close(fd)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)

    def test_ctrl_c_after_the_notice_spares_the_termination_under_way(self):
        shutil.copy2(FAKE_TASKKILL, TASKKILL)
        self.set_listing(tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", 4242))
        pid, fd = self.start_console(FAKE_TASKKILL_DELAY_MS="3000")
        try:
            read_until(fd, PROMPT.encode())
            type_when_read(fd, b"8080\r")
            read_until(fd, DONE.encode())
            os.write(fd, b"\x03")
            self.finish_console(pid, fd)
            # The terminal stays open until the tool is done.
            deadline = time.monotonic() + 20
            while self.args_of("taskkill") is None and time.monotonic() < deadline:
                time.sleep(0.1)
        finally:
            os.close(fd)
        self.assertEqual(self.args_of("taskkill"),
                         [r"C:\windows\system32\taskkill.exe", "/pid", "4242", "/f"],
                         "Ctrl+C cut the termination tool short")

    def run_on_console(self, target=None, wait_for=None):
        """Types 8080 and Enter at freeport on a terminal, then Enter again once
        the notice (and `wait_for`, if given) is on the screen and `target` has
        ended, as a person reading the screen would. Returns what they saw,
        without the terminal's control sequences, and the exit status."""
        # The terminal speaks UTF-8 while the ANSI code page is 1252, which has
        # none of these characters: only a Unicode console shows them.
        pid, fd = pty.fork()
        if pid == 0:
            os.execvpe("wine", ["wine", FREEPORT], dict(ENV, LC_ALL="C.UTF-8"))
        try:
            screen = read_until(fd, PROMPT.encode())
            type_when_read(fd, b"8080\r")
            screen += read_until(fd, DONE.encode())
            if wait_for:
                screen += read_until(fd, wait_for, screen)
            # Closing the terminal would end the termination tool with it.
            if target:
                self.assertTrue(target.ended(), "the owner of port 8080 is still running")
            type_when_read(fd, b"\r")
            _, status = os.waitpid(pid, 0)
            pid = 0
            screen += drain(fd)
        finally:
            if pid:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
            os.close(fd)
        visible = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\r", b"", screen).decode("utf-8")
        return visible, os.waitstatus_to_exitcode(status)

    def test_a_real_console_shows_unicode_and_nothing_else(self):
        target = self.sleeper()
        self.set_listing(tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", target.pid))
        visible, status = self.run_on_console(target=target)
        # The line breaks are the console's echo of the two Enters.
        self.assertEqual(visible, PROMPT + "8080\n" + DONE + "\n")
        self.assertEqual(status, 0)

    def test_console_shows_the_termination_tools_stderr_but_not_its_stdout(self):
        shutil.copy2(FAKE_TASKKILL, TASKKILL)
        self.set_listing(tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", 4242))
        visible, status = self.run_on_console(wait_for=b"FAKE TASKKILL STDERR")
        self.assertNotIn("FAKE TASKKILL STDOUT", visible)
        self.assertEqual(status, 0)


class CommandLineTest(WineCase):
    """freeport.exe PORT... as a script runs it: no prompt, a report, a status."""

    def run_command(self, *args, **env):
        return subprocess.run(["wine", FREEPORT, *args], env=dict(ENV, **env),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120)

    def test_real_taskkill_ends_real_processes_and_the_wait_is_real(self):
        a, b, bystander = self.sleeper(), self.sleeper(), self.sleeper()
        # The fake listing drops a row once its process has ended, as the real
        # one does: until then freeport keeps waiting.
        self.set_listing(tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", a.pid)
                         + udp("[::]:8081", b.pid)
                         + tcp("0.0.0.0:9090", "0.0.0.0:0", "LISTENING", bystander.pid))
        result = self.run_command("8080", ":8081", "--json", FAKE_NETSTAT_LIVE="1")
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(result.stdout.decode("utf-8"))
        self.assertEqual([(p["port"], p["free"]) for p in report["ports"]],
                         [(8080, True), (8081, True)])
        owners = [p["owners"][0] for p in report["ports"]]
        self.assertEqual([(o["pid"], o["name"], o["result"], o["protocol"]) for o in owners],
                         [(a.pid, "sleeper.exe", "ended", "TCP"),
                          (b.pid, "sleeper.exe", "ended", "UDP")])
        self.assertTrue(a.ended() and b.ended())
        self.assertTrue(bystander.alive())

    def test_each_holder_says_its_command_line_and_folder_and_within_guards(self):
        # Read from the processes themselves: their parameters in their memory.
        root = tempfile.mkdtemp(prefix="freeport-whose-")
        self.addCleanup(shutil.rmtree, root, True)
        web, other = os.path.join(root, "web"), os.path.join(root, "other")
        os.makedirs(web)
        os.makedirs(other)
        mine = self.sleeper("--tag", "whose dev", cwd=web)
        theirs = self.sleeper("--tag", "other", cwd=other)
        self.set_listing(tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", mine.pid)
                         + tcp("0.0.0.0:8081", "0.0.0.0:0", "LISTENING", theirs.pid))
        listed = self.run_command("-n", "8080", "--json")
        owner = json.loads(listed.stdout.decode("utf-8"))["ports"][0]["owners"][0]
        self.assertEqual(owner["commandLine"][1:], ["--tag", "whose dev"], owner)
        self.assertTrue(owner["commandLine"][0].lower().endswith("sleeper.exe"), owner)
        self.assertTrue(owner["cwd"].lower().endswith("\\web"), owner)
        self.assertIsNotNone(owner["started"])
        result = subprocess.run(["wine", FREEPORT, "--within", ".", "--json", "8080", "8081"],
                                env=dict(ENV, FAKE_NETSTAT_LIVE="1"), cwd=web,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        # (The status is not asked: the fake listing's port is bindable, which
        # a bind probe takes for free.)
        owners = [p["owners"][0] for p in json.loads(result.stdout.decode("utf-8"))["ports"]]
        self.assertEqual([o["result"] for o in owners], ["ended", "refused"], owners)
        self.assertIn("not within", owners[1]["error"])
        self.assertTrue(mine.ended())
        self.assertTrue(theirs.alive())

    def test_user_is_an_account_told_by_its_sid_and_named_in_the_report(self):
        mine = self.sleeper("--tag", "whose")
        self.set_listing(tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", mine.pid))
        listed = self.run_command("-n", "8080", "--json")
        owner = json.loads(listed.stdout.decode("utf-8"))["ports"][0]["owners"][0]
        user = owner["user"]
        self.assertEqual(set(user), {"sid", "name"}, owner)
        self.assertRegex(user["sid"], r"^S-1-5-21(-\d+)+$")
        self.assertTrue(user["name"], owner)
        # Another account (the system's own): the holder is not its.
        other = self.run_command("--user", "SYSTEM", "8080", "--json", FAKE_NETSTAT_LIVE="1")
        self.assertEqual(other.returncode, 1, other.stderr)
        [refused] = json.loads(other.stdout.decode("utf-8"))["ports"][0]["owners"]
        self.assertEqual((refused["result"], refused["error"]),
                         ("refused", f"belongs to {user['name']}"))
        self.assertTrue(mine.alive())
        # A name no account has, and a number (no user on Windows): usage errors.
        for given in ("whose-nobody", "1000"):
            unknown = self.run_command("--user", given, "8080")
            self.assertEqual(unknown.returncode, 2, unknown.stderr)
            self.assertIn(f"'{given}'".encode(), unknown.stderr)
        self.assertTrue(mine.alive())
        for given in (user["name"], user["sid"]):
            if mine.ended():
                mine = self.sleeper("--tag", "whose")
                self.set_listing(tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", mine.pid))
            ours = self.run_command("--user", given, "8080", "--json", FAKE_NETSTAT_LIVE="1")
            [ended] = json.loads(ours.stdout.decode("utf-8"))["ports"][0]["owners"]
            self.assertEqual((ended["pid"], ended["result"]), (mine.pid, "ended"), given)
            self.assertTrue(mine.ended())

    def test_another_signal_than_term_is_a_usage_error(self):
        result = self.run_command("--graceful", "1", "--signal", "INT", "8080")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(b"--signal", result.stderr)
        self.assertIn(b"'INT'", result.stderr)

    def test_graceful_forces_a_console_program_that_cannot_be_asked(self):
        # Windows' taskkill without /f refuses console programs ("can only be
        # terminated forcefully"), and so does Wine's: no error, the force
        # follows.
        target = self.sleeper()
        self.set_listing(tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", target.pid))
        result = self.run_command("8080", "--graceful", "0.5", "--json", FAKE_NETSTAT_LIVE="1")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(target.ended())
        report = json.loads(result.stdout.decode("utf-8"))["ports"][0]
        self.assertTrue(report["free"])
        self.assertEqual([(o["pid"], o["result"], o["error"]) for o in report["owners"]],
                         [(target.pid, "ended", None)])

    def test_a_process_we_may_not_end_is_reported_in_the_systems_words(self):
        # Its process object denies us the right to end it, as another user's
        # does on Windows: TerminateProcess is never reached.
        target = self.listener(18487, "tcp", "guarded")
        self.set_listing(tcp("127.0.0.1:18487", "0.0.0.0:0", "LISTENING", target.pid))
        result = self.run_command("18487", "--wait", "0.5", "--json")
        self.assertEqual(result.returncode, 1)
        port = json.loads(result.stdout.decode("utf-8"))["ports"][0]
        # Wine's words for access denied in the Chinese locale, as UTF-8.
        self.assertEqual([(o["pid"], o["result"], o["error"]) for o in port["owners"]],
                         [(target.pid, "failed", "访问被拒绝。")])
        self.assertFalse(port["free"])
        text = self.run_command("18487", "-w", "0")
        self.assertEqual(text.returncode, 1)
        self.assertIn("访问被拒绝。", text.stdout.decode("gbk"))
        self.assertIn("18487：仍被占用", text.stdout.decode("gbk"))
        self.assertTrue(target.alive())

    def test_the_system_process_is_refused_with_what_stands_behind_it(self):
        shutil.copy2(FAKE_TASKKILL, TASKKILL)
        for port, behind in [(80, "HTTP.sys"), (445, "SMB")]:
            with self.subTest(port=port):
                # The socket the listing gives to System, held for real.
                holder = self.listener(port, "tcp")
                self.set_listing(tcp(f"0.0.0.0:{port}", "0.0.0.0:0", "LISTENING", 4))
                result = self.run_command(str(port), "--graceful", "0.5", "--json",
                                          LC_ALL="C.UTF-8")
                self.assertEqual(result.returncode, 1, result.stderr)
                report = json.loads(result.stdout.decode("utf-8"))["ports"][0]
                self.assertFalse(report["free"])
                [owner] = report["owners"]
                self.assertEqual((owner["pid"], owner["result"]), (4, "refused"))
                self.assertTrue(owner["error"].startswith("system process: "), owner["error"])
                self.assertIn(behind, owner["error"])
                self.assertTrue(holder.alive())
                self.assertIsNone(self.args_of("taskkill"), "System was asked to end")

    def test_a_pid_reused_after_the_listing_is_never_ended_nor_named(self):
        for args in (["--json"],):
            with self.subTest(args=args):
                holder = self.listener(18490, "tcp")
                self.set_listing(tcp("127.0.0.1:18490", "0.0.0.0:0", "LISTENING", holder.pid))
                newcomer = self.forced_reuse()
                start = time.monotonic()
                result = self.run_command("18490", *args, LC_ALL="C.UTF-8",
                                          FAKE_NETSTAT_REUSE=str(holder.pid))
                took = time.monotonic() - start
                pid, tries = newcomer()
                self.assertEqual(pid, holder.pid)
                report = json.loads(result.stdout.decode("utf-8"))["ports"][0]
                [owner] = report["owners"]
                self.assertEqual((owner["pid"], owner["name"], owner["result"]),
                                 (pid, None, "exited"))
                self.assertIn("started after the listing", owner["error"])
                self.assertTrue(self.alive(pid, "reuser.exe"), "the newcomer was ended")
                # Looked for again: the socket went with the listed owner.
                self.assertEqual((report["free"], result.returncode), (True, 0), result.stderr)
                figure(f"Windows command line {' '.join(args)}: a PID reused after the listing "
                       f"({tries} processes started to force it, run took {took:.1f} s): "
                       "the newcomer was left alone")

    def test_wines_own_system_processes_are_refused_in_both_runs(self):
        shutil.copy2(FAKE_TASKKILL, TASKKILL)
        found = {}
        for line in self.system("processes")[0]:
            pid, name = line.split(" ", 1)
            if name.lower() in WINE_SYSTEM:
                found.setdefault(name.lower(), int(pid))
        self.assertIn("services.exe", found)
        for name, pid in sorted(found.items()):
            with self.subTest(name=name):
                self.set_listing(tcp("0.0.0.0:18492", "0.0.0.0:0", "LISTENING", pid))
                result = self.run_command("18492", "-t", "-g", "0.5", "--json", LC_ALL="C.UTF-8")
                self.assertEqual(result.returncode, 1, result.stderr)
                [owner] = json.loads(result.stdout.decode("utf-8"))["ports"][0]["owners"]
                self.assertEqual((owner["pid"], owner["result"], owner["error"]),
                                 (pid, "refused", "system process"))
                asked = self.run_freeport(b"18492\r\n\r\n")
                self.assertEqual(asked.stdout, gbk(PROMPT + SYSTEM + DONE))
                self.assertEqual(asked.returncode, 1)
                self.assertIsNone(self.args_of("taskkill"), f"{name} was handed to the tool")
                self.assertTrue(self.alive(pid, name), f"{name} was ended")
        for name, pid in found.items():
            self.assertTrue(self.alive(pid, name), f"{name} was ended")

    def test_a_process_that_denies_the_wait_but_not_the_end_is_ended(self):
        target = self.listener(18493, "tcp", "nosync")
        self.set_listing(tcp("127.0.0.1:18493", "0.0.0.0:0", "LISTENING", target.pid))
        result = self.run_command("18493", "--json", LC_ALL="C.UTF-8")
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(result.stdout.decode("utf-8"))["ports"][0]
        self.assertEqual([(o["pid"], o["result"]) for o in report["owners"]],
                         [(target.pid, "ended")])
        self.assertTrue(report["free"])
        self.assertTrue(target.ended())

    def test_an_ended_creator_names_the_child_that_keeps_its_socket(self):
        for port, tree in ((18494, False), (18497, True)):
            with self.subTest(tree=tree):
                spawner = subprocess.Popen(["wine", SPAWNER, str(port), "stay"], env=ENV,
                                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                self.addCleanup(spawner.stdout.close)
                self.addCleanup(spawner.wait)
                lines = [spawner.stdout.readline().split() for _ in range(2)]
                creator, child = next(map(int, line) for line in lines if len(line) == 2)
                self.addCleanup(self.system, "end", child)
                self.addCleanup(self.system, "end", creator)
                self.set_listing(tcp(f"127.0.0.1:{port}", "0.0.0.0:0", "LISTENING", creator))
                result = self.run_command(str(port), "--wait", "1", "--json",
                                          *(["-t"] if tree else []), LC_ALL="C.UTF-8")
                report = json.loads(result.stdout.decode("utf-8"))["ports"][0]
                self.assertEqual(report["owners"][0]["pid"], creator, report)
                self.assertFalse(self.alive(creator, "spawner.exe"), "the creator was not ended")
                if tree:
                    # As the report says: --tree ends the child with it.
                    self.assertEqual((result.returncode, report["free"]), (0, True))
                    self.assertEqual([o["result"] for o in report["owners"]], ["ended"])
                    self.assertFalse(self.alive(child, "sleeper.exe"))
                    continue
                self.assertEqual((result.returncode, report["free"]), (1, False))
                [owner] = report["owners"]
                self.assertEqual((owner["pid"], owner["result"]), (creator, "ended"))
                self.assertIn(f"sleeper.exe ({child})", owner["error"])
                self.assertIn("--tree", owner["error"])
                self.assertTrue(self.alive(child, "sleeper.exe"), "the child was ended without -t")

    def test_a_socket_left_on_another_address_is_not_called_free(self):
        listening = self.listener(18495, "tcp")
        self.listener(18495, "tcp-bound", "127.0.0.2")
        self.set_listing(tcp("127.0.0.1:18495", "0.0.0.0:0", "LISTENING", listening.pid))
        result = self.run_command("18495", "--wait", "1", "--json", LC_ALL="C.UTF-8")
        self.assertEqual(result.returncode, 1, result.stderr)
        report = json.loads(result.stdout.decode("utf-8"))["ports"][0]
        self.assertFalse(report["free"])
        self.assertEqual(report["owners"][0]["result"], "ended")
        self.assertTrue(listening.ended())

    def test_a_list_is_no_failure_and_slash_words_are_options(self):
        holder = self.sleeper()
        self.set_listing(tcp("0.0.0.0:18496", "0.0.0.0:0", "LISTENING", holder.pid))
        for args, status in [(["--list", "--json"], 0), (["-n", "--json", "18496"], 1)]:
            with self.subTest(args=args):
                result = self.run_command(*args, LC_ALL="C.UTF-8")
                self.assertEqual((result.returncode, result.stderr), (status, b""))
                self.assertIn(b'"port":18496', result.stdout)
        os.remove(os.path.join(SYSTEM32, "netstat-args.txt"))
        for word in ["/x", "/help", "/-?"]:
            with self.subTest(word=word):
                result = self.run_command(word, "18496", LC_ALL="C.UTF-8")
                self.assertEqual(result.returncode, 2)
                self.assertIn(f"unknown option '{word}'".encode(), result.stderr)
        self.assertIsNone(self.args_of("netstat"), "the listing was read")
        self.assertTrue(holder.alive())

    def test_a_port_no_listed_process_holds_but_that_cannot_be_bound_is_not_free(self):
        holder = self.listener(18481, "tcp")
        bystander = self.sleeper()
        self.set_listing(tcp("0.0.0.0:9090", "0.0.0.0:0", "LISTENING", bystander.pid))
        result = self.run_command("18481", "--json", LC_ALL="C.UTF-8")
        self.assertEqual(result.returncode, 1, result.stderr)
        report = json.loads(result.stdout.decode("utf-8"))["ports"][0]
        self.assertFalse(report["free"])
        self.assertEqual([(o["pid"], o["protocol"], o["result"], o["error"])
                          for o in report["owners"]],
                         [(None, "TCP", "failed",
                           "no listed process holds it, yet it cannot be bound")])
        self.assertTrue(holder.alive() and bystander.alive())

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run as another user")
    def test_a_port_the_system_will_not_let_us_bind_is_reserved(self):
        # Wine as nobody, with a prefix and a fake listing of its own: a port
        # below 1024 is refused with WSAEACCES, as Windows refuses a port of
        # an excluded range.
        home = nobody_home()
        prefix = os.path.join(home, "prefix")
        env = {"PATH": os.environ["PATH"], "HOME": home, "WINEPREFIX": prefix,
               "WINEDEBUG": "-all", "LC_ALL": "C.UTF-8",
               "WINEDLLOVERRIDES": "netstat.exe=n;winemenubuilder.exe=d"}
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        self.addCleanup(subprocess.run, nobody + ["wineserver", "-k"], env=env,
                        stderr=subprocess.DEVNULL)
        system32 = os.path.join(prefix, "drive_c", "windows", "system32")
        if not os.path.exists(os.path.join(system32, "kernel32.dll")):
            subprocess.run(nobody + ["wineboot", "-i"], env=env, check=True, timeout=300,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run(nobody + ["wineserver", "-w"], env=env, check=True, timeout=300)
        shutil.copy2(FAKE_NETSTAT, os.path.join(system32, "netstat.exe"))
        with open(os.path.join(system32, "listing.txt"), "wb") as f:
            f.write(gbk(HEADER + tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", 4242)))
        result = subprocess.run(nobody + ["wine", nobody_copy(FREEPORT), "1023", "--json"], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=300)
        self.assertEqual(result.returncode, 1, result.stderr)
        report = json.loads(result.stdout.decode("utf-8"))["ports"][0]
        self.assertFalse(report["free"])
        reserved = ("no process holds it, but the system reserves the port (Windows: netsh int "
                    "ipv4 show excludedportrange protocol=tcp; as administrator, net stop winnat "
                    "then net start winnat)")
        self.assertEqual(sorted((o["pid"], o["protocol"], o["result"], o["error"])
                                for o in report["owners"]),
                         [(None, "TCP", "failed", reserved), (None, "UDP", "failed", reserved)])

    def test_a_listed_creator_that_has_exited_names_the_child_holding_its_socket(self):
        # On Windows the listing names the process that created a socket,
        # though it has exited and a child it handed the socket to holds it.
        spawner = subprocess.Popen(["wine", SPAWNER, "18482"], env=ENV, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(spawner.stdout.close)
        lines = [spawner.stdout.readline().split() for _ in range(2)]
        creator, child = next(map(int, line) for line in lines if len(line) == 2)
        self.addCleanup(wine, "taskkill", "/pid", str(child), "/f", stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
        self.assertEqual(spawner.wait(60), 0)
        self.set_listing(tcp("127.0.0.1:18482", "0.0.0.0:0", "LISTENING", creator))
        result = self.run_command("18482", "--json", LC_ALL="C.UTF-8")
        self.assertEqual(result.returncode, 1, result.stderr)
        report = json.loads(result.stdout.decode("utf-8"))["ports"][0]
        self.assertFalse(report["free"])
        [owner] = report["owners"]
        self.assertEqual((owner["pid"], owner["result"]), (creator, "failed"))
        self.assertIn("it has exited", owner["error"])
        self.assertIn(f"sleeper.exe ({child})", owner["error"])
        lines, _ = self.system("inspect", child)
        self.assertTrue(lines[0].startswith("exists=1 "), "the child was ended")

    def test_a_listing_that_never_ends_fails_within_its_bound(self):
        target = self.sleeper()
        self.set_listing(tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", target.pid))
        start = time.monotonic()
        # The run's own timeout is the bound on "instead of hanging".
        result = self.run_command("8080", FAKE_NETSTAT_HANG="1", LC_ALL="C.UTF-8")
        took = time.monotonic() - start
        self.assertEqual(result.returncode, 3)
        self.assertIn(b"the listing tool did not end within 30 s", result.stderr)
        self.assertEqual(result.stdout, b"")
        self.assertTrue(target.alive(), "an owner was ended on a listing that failed")
        figure(f"Windows command line: a listing tool that never ends: exit 3 after {took:.1f} s")

    def test_ctrl_c_during_the_wait_reports_what_was_done_and_fails(self):
        # Our taskkill says yes and does nothing: a process that ignores the
        # close request, which freeport waits on for 30 s before forcing.
        shutil.copy2(FAKE_TASKKILL, TASKKILL)
        target = self.listener(18483, "tcp")
        self.set_listing(tcp("127.0.0.1:18483", "0.0.0.0:0", "LISTENING", target.pid))
        pid, fd = pty.fork()
        if pid == 0:
            os.execvpe("wine", ["wine", FREEPORT, "--graceful", "30", "18483"],
                       dict(ENV, LC_ALL="C.UTF-8"))
        try:
            # Only once the request is done: a Ctrl+C would end the tool too.
            asking = f"/pid {target.pid}"
            deadline = time.monotonic() + 60
            while ((self.args_of("taskkill") is None or running("taskkill.exe", asking))
                   and time.monotonic() < deadline):
                drain(fd)
                time.sleep(0.05)
            self.assertIsNotNone(self.args_of("taskkill"), "the close request was never made")
            os.write(fd, b"\x03")
            screen, status = finish(pid, fd, timeout=60)
            pid = 0
        finally:
            if pid:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
            os.close(fd)
        # The console breaks long lines at its width.
        flat = screen.replace("\n", "")
        self.assertIn(f"18483/TCP 127.0.0.1:18483  pid {target.pid} listener.exe: failed "
                      "(interrupted before it was ended)", flat)
        self.assertIn("18483: still in use", flat)
        self.assertIn("freeport: interrupted", flat)
        self.assertEqual(os.waitstatus_to_exitcode(status), 1)
        self.assertTrue(target.alive())

    def test_a_run_whose_parent_ends_or_whose_input_closes_stops_as_if_interrupted(self):
        # Our taskkill says yes and does nothing: the holder waits out a grace
        # longer than the test, unless the parent's end or the closing of a
        # piped standard input interrupts the run.
        shutil.copy2(FAKE_TASKKILL, TASKKILL)
        folder = tempfile.mkdtemp(prefix="freeport-wine-abandoned-")
        self.addCleanup(shutil.rmtree, folder, True)
        out, err = os.path.join(folder, "out"), os.path.join(folder, "err")
        windows = lambda path: "Z:" + path.replace("/", "\\")  # noqa: E731
        for how, port in (("parent", 18486), ("input", 18487)):
            with self.subTest(how=how):
                os.path.exists(out) and os.remove(out)
                os.path.exists(err) and os.remove(err)
                taskkill_args = os.path.join(SYSTEM32, "taskkill-args.txt")
                os.path.exists(taskkill_args) and os.remove(taskkill_args)
                target = self.listener(port, "tcp")
                self.set_listing(tcp(f"127.0.0.1:{port}", "0.0.0.0:0", "LISTENING", target.pid))
                args = ["--end-with-parent", "--json", "-g", "3600", "-w", "3600", str(port)]
                env = dict(ENV, LC_ALL="C.UTF-8")
                if how == "parent":
                    command = " ".join([windows(FREEPORT), *args, ">" + windows(out),
                                        "2>" + windows(err)])
                    parent = subprocess.Popen(["wine", "cmd", "/c", command], env=env,
                                              stdin=subprocess.DEVNULL,
                                              stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL)
                else:
                    with open(out, "wb") as o, open(err, "wb") as e:
                        parent = subprocess.Popen(["wine", FREEPORT, *args], env=env,
                                                  stdin=subprocess.PIPE, stdout=o, stderr=e)
                self.addCleanup(lambda p=parent: p.poll() is None and (p.kill(), p.wait()))
                asking = f"/pid {target.pid}"
                deadline = time.monotonic() + 60
                while ((self.args_of("taskkill") is None or running("taskkill.exe", asking))
                       and time.monotonic() < deadline):
                    time.sleep(0.05)
                with open(err, "rb") as f:
                    self.assertIsNotNone(self.args_of("taskkill"),
                                         f"the close request was never made: {f.read()!r}")
                if how == "parent":
                    parent.kill()
                    parent.wait()
                else:
                    parent.stdin.close()
                deadline = time.monotonic() + 60
                while running(os.path.basename(FREEPORT), "--end-with-parent"):
                    self.assertLess(time.monotonic(), deadline, "freeport went on")
                    time.sleep(0.1)
                if how == "input":
                    self.assertEqual(parent.wait(timeout=60), 1)
                with open(err, "rb") as f:
                    self.assertIn(b"freeport: interrupted", f.read())
                with open(out, "rb") as f:
                    owners = json.loads(f.read().decode("utf-8"))["ports"][0]["owners"]
                self.assertEqual([(o["pid"], o["result"], o["error"]) for o in owners],
                                 [(target.pid, "failed", "interrupted before it was ended")])
                self.assertTrue(target.alive())
                self.assertEqual(self.args_of("taskkill")[1:], ["/pid", str(target.pid)])

    def test_an_ancestor_listed_as_the_owner_is_refused_and_freeport_reports(self):
        holder = self.listener(18484, "tcp")
        # The outer cmd: freeport's parent's parent, the listing's third ancestor.
        self.set_listing(tcp("0.0.0.0:18484", "0.0.0.0:0", "LISTENING", "ANCESTOR"))
        freeport = "Z:" + FREEPORT.replace("/", "\\")
        result = subprocess.run(["wine", "cmd", "/c", "cmd", "/c", freeport, "-t", "18484",
                                 "--json"], env=dict(ENV, LC_ALL="C.UTF-8",
                                                     FAKE_NETSTAT_ANCESTOR="3"),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(result.returncode, 1, result.stderr)
        report = json.loads(result.stdout.decode("utf-8"))["ports"][0]
        [owner] = report["owners"]
        self.assertEqual((owner["name"], owner["result"], owner["error"]),
                         ("cmd.exe", "refused", "an ancestor of freeport"))
        self.assertFalse(report["free"])
        self.assertTrue(holder.alive())

    def test_windows_help_names_and_no_look_alike_in_the_ansi_code_page(self):
        english = dict(LC_ALL="C.UTF-8")
        help_text = self.run_command("--help", **english).stdout
        self.assertTrue(help_text.startswith(b"Usage: freeport"), help_text[:40])
        for name in ["/?", "/h", "/H"]:
            with self.subTest(name=name):
                result = self.run_command(name, **english)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout, help_text)
                self.assertIn(b"\r\n", result.stdout)
                self.assertIsNone(re.search(rb"(?<!\r)\n", result.stdout), "a bare line feed")
        # Code page 1252 has no fullwidth colon; best fit would make it ':'.
        bad = self.run_command("：8080", **english)
        self.assertEqual(bad.returncode, 2)
        self.assertIn(b"'?8080'", bad.stderr)
        self.assertNotIn(b":8080", bad.stderr)
        self.assertIsNone(self.args_of("netstat"), "the listing was read")

    def test_an_owner_field_that_is_not_a_process_id(self):
        holder = self.listener(18485, "tcp")
        for field in ["-", "abc"]:
            with self.subTest(field=field):
                self.set_listing(tcp("127.0.0.1:18485", "0.0.0.0:0", "LISTENING", field))
                result = self.run_command("18485", "--json", LC_ALL="C.UTF-8")
                self.assertEqual(result.returncode, 1, result.stderr)
                report = json.loads(result.stdout.decode("utf-8"))["ports"][0]
                self.assertFalse(report["free"])
                self.assertEqual([(o["pid"], o["result"], o["error"]) for o in report["owners"]],
                                 [(None, "failed",
                                   "the listing's owner field is not a process ID")])
        self.assertTrue(holder.alive())

    def test_a_desktop_forwarder_is_refused_and_keeps_running(self):
        relay = os.path.join(os.path.dirname(PREFIX), "forwarder", "wslrelay.exe")
        os.makedirs(os.path.dirname(relay), exist_ok=True)
        shutil.copy2(LISTENER, relay)
        forwarder = self.listener(18486, "tcp", exe=relay)
        self.set_listing(tcp("127.0.0.1:18486", "0.0.0.0:0", "LISTENING", forwarder.pid))
        result = self.run_command("18486", "--json", LC_ALL="C.UTF-8")
        self.assertEqual(result.returncode, 1, result.stderr)
        report = json.loads(result.stdout.decode("utf-8"))["ports"][0]
        [owner] = report["owners"]
        self.assertEqual((owner["pid"], owner["name"], owner["result"]),
                         (forwarder.pid, "wslrelay.exe", "refused"))
        self.assertIn("Docker Desktop", owner["error"])
        self.assertIn("WSL 2", owner["error"])
        self.assertFalse(report["free"])
        self.assertTrue(forwarder.alive())

    def test_usage_errors_and_help_in_the_users_language(self):
        zh = self.run_command("--help")
        self.assertTrue(zh.stdout.decode("gbk").startswith("用法：freeport"), zh.stdout[:40])
        en = self.run_command("--help", LC_ALL="C.UTF-8")
        self.assertTrue(en.stdout.startswith(b"Usage: freeport"), en.stdout[:40])
        bad = self.run_command("65536")
        self.assertEqual(bad.returncode, 2)
        self.assertEqual(bad.stdout, b"")
        self.assertIsNone(self.args_of("netstat"), "the listing was read")


class Listener(Sleeper):
    """A Wine process of our own that holds a real socket on 127.0.0.1."""

    def __init__(self, port, protocol, *extra, exe=LISTENER):
        self.proc = subprocess.Popen(["wine", exe, str(port), protocol, *extra], env=ENV,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError(f"the listener could not bind {protocol} port {port}")
        self.pid = int(line)


class SystemTest(WineCase):
    """The command line's Windows system layer, driven call by call."""

    def test_holders_named_by_the_listing_are_ended_by_handle_and_waited_for(self):
        a, b, bystander = self.sleeper(), self.sleeper(), self.sleeper()
        self.set_listing(tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", a.pid)
                         + tcp("127.0.0.1:8080", "127.0.0.1:50001", "TIME_WAIT", 0)
                         + udp("[::]:8080", b.pid)
                         + tcp("0.0.0.0:9090", "0.0.0.0:0", "LISTENING", bystander.pid))
        lines, status = self.system("free", 8080)
        self.assertEqual(status, 0, lines)
        self.assertEqual(lines, [f"ended {a.pid} ok=1 gone=0 error=",
                                 f"ended {b.pid} ok=1 gone=0 error=",
                                 "await true exited=11"])
        self.assertTrue(a.ended() and b.ended())
        self.assertTrue(bystander.alive())
        self.assertIsNone(self.args_of("taskkill"), "a tool was used to end them")

    def test_runs_on_one_port_take_turns_through_a_named_mutex(self):
        def turn(seconds, *ports, stdin=subprocess.PIPE):
            proc = subprocess.Popen(["wine", SYSTEM_PROBE, "turn", str(seconds),
                                     *map(str, ports)], env=ENV, stdin=stdin,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: (proc.poll() is None and proc.kill(), proc.wait(),
                                     proc.stdout.close(), proc.stdin and proc.stdin.close()))
            return proc

        first = turn(5, 7001, 7002)
        self.assertEqual(first.stdout.readline(), b"turn taken\n")
        # One of its ports is enough to wait on, and the wait is bounded.
        blocked = turn(0.5, 7000, 7002, stdin=subprocess.DEVNULL)
        self.assertEqual(blocked.stdout.readline(), b"turn not taken\n")
        self.assertEqual(blocked.wait(60), 0)
        waiting = turn(60, 7002, stdin=subprocess.DEVNULL)
        time.sleep(0.5)
        self.assertIsNone(waiting.poll())
        first.stdin.close()
        self.assertEqual(waiting.stdout.readline(), b"turn taken\n")
        self.assertEqual(first.wait(60), 0)
        # A run killed holding its turn leaves it to the next.
        killed = turn(5, 7003)
        self.assertEqual(killed.stdout.readline(), b"turn taken\n")
        killed.kill()
        killed.wait()
        after = turn(30, 7003, stdin=subprocess.DEVNULL)
        self.assertEqual(after.stdout.readline(), b"turn taken\n")

    def test_sockets_of_the_listing(self):
        owner = 4242
        listing = (tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", owner)
                   + tcp("127.0.0.1:8080", "127.0.0.1:50001", "TIME_WAIT", 0)
                   + tcp("127.0.0.1:8080", "127.0.0.1:50002", "FIN_WAIT_2", "00")
                   + tcp("127.0.0.1:50000", "127.0.0.1:8080", "ESTABLISHED", 77)
                   + udp("[::]:8080", owner + 1)
                   + udp("0.0.0.0:8081", "-")
                   + tcp("0.0.0.0:8081", "0.0.0.0:0", "LISTENING", "端口4242")
                   + tcp("0.0.0.0:80800", "0.0.0.0:0", "LISTENING", 78))
        named, not_a_pid = "none", "not-a-pid"
        cases = [
            (["8080"], [f"8080 TCP 0.0.0.0:8080 holders={owner} unseen={named}",
                        f"8080 UDP [::]:8080 holders={owner + 1} unseen={named}"]),
            (["--tcp", "8080"], [f"8080 TCP 0.0.0.0:8080 holders={owner} unseen={named}"]),
            (["--udp", "8080"], [f"8080 UDP [::]:8080 holders={owner + 1} unseen={named}"]),
            (["8081"], [f"8081 UDP 0.0.0.0:8081 holders= unseen={not_a_pid}",
                        f"8081 TCP 0.0.0.0:8081 holders= unseen={not_a_pid}"]),
            (["9999"], []),
        ]
        self.set_listing(listing)
        for args, expected in cases:
            with self.subTest(args=args):
                lines, status = self.system("sockets", *args)
                self.assertEqual((lines, status), (expected, 0))

    def test_a_pid_that_names_a_newer_process_is_neither_opened_nor_ended(self):
        target = self.sleeper()
        lines, status = self.system("stale", target.pid)
        self.assertEqual(lines, ["not opened earlier", "opened itself"])
        self.assertTrue(target.alive())

    def test_held_sees_a_real_socket_while_its_process_lives(self):
        for port, protocol, other in [(18471, "tcp", "--udp"), (18472, "udp", "--tcp")]:
            with self.subTest(protocol=protocol):
                holder = self.listener(port, protocol)
                self.assertEqual(self.system("held", port)[0], ["held"])
                self.assertEqual(self.system("held", other, port)[0], ["not held"])
                self.assertEqual(self.system("held", port + 100)[0], ["not held"])
                self.assertEqual(self.system("probe", port, protocol)[0], ["InUse"])
                line = (tcp(f"127.0.0.1:{port}", "0.0.0.0:0", "LISTENING", holder.pid)
                        if protocol == "tcp" else udp(f"127.0.0.1:{port}", holder.pid))
                self.set_listing(line)
                lines, _ = self.system("free", port)
                self.assertEqual(lines[-1], "await true exited=1")
                self.assertTrue(holder.ended())
                self.assertEqual(self.system("held", port)[0], ["not held"])
                self.assertEqual(self.system("probe", port, protocol)[0], ["Free"])

    def test_a_listing_that_does_not_end_well_fails(self):
        target = self.sleeper()
        self.set_listing(tcp("0.0.0.0:8080", "0.0.0.0:0", "LISTENING", target.pid))
        for env, detail in [({"FAKE_NETSTAT_HANG": "1"}, "did not end within 30 s"),
                            ({"FAKE_NETSTAT_STATUS": "1"}, "exited with status 1")]:
            with self.subTest(env=env):
                start = time.monotonic()
                lines, status = self.system("sockets", 8080, **env)
                took = time.monotonic() - start
                self.assertEqual((lines, status), ([f"ListingFailed: the listing tool {detail}"], 3))
                if "FAKE_NETSTAT_HANG" in env:
                    figure(f"Windows system layer: a listing that never ends failed after {took:.1f} s")
        self.assertTrue(target.alive())

    def test_listing_tool_missing_is_an_os_error(self):
        netstat = os.path.join(SYSTEM32, "netstat.exe")
        os.remove(netstat)
        self.addCleanup(shutil.copy2, FAKE_NETSTAT, netstat)
        self.assertEqual(self.system("sockets", 8080), (["OsError: 2"], 4))

    def test_close_request_through_the_termination_tool(self):
        target = self.sleeper()
        bound = "the termination tool did not end within 30 s"
        # Wine's own taskkill cannot ask a console program either; it says so
        # on standard output, which is not ours to show, and in its status.
        cases = [(True, {}, "asked ok=0 gone=0 error=the termination tool exited with status 128"),
                 (False, {}, "asked ok=1 gone=0 error="),
                 (False, {"FAKE_TASKKILL_DENY": "1"}, "asked ok=0 gone=0 error=错误: 拒绝访问。"),
                 (False, {"FAKE_TASKKILL_DELAY_MS": "100000000"},
                  f"asked ok=0 gone=0 error={bound}")]
        for real, env, expected in cases:
            with self.subTest(real=real, env=env):
                if not real:
                    shutil.copy2(FAKE_TASKKILL, TASKKILL)
                start = time.monotonic()
                lines, _ = self.system("ask", target.pid, **env)
                took = time.monotonic() - start
                self.assertEqual(lines, [expected])
                if "FAKE_TASKKILL_DELAY_MS" in env:
                    figure(f"Windows system layer: a close request that never ends failed after "
                           f"{took:.1f} s")
                elif not real:
                    self.assertEqual(self.args_of("taskkill"),
                                     [r"C:\windows\system32\taskkill.exe", "/pid", str(target.pid)])
        self.assertTrue(target.alive())

    def test_what_is_seen_of_a_process(self):
        target = self.sleeper()
        lines, _ = self.system("inspect", target.pid)
        self.assertRegex(lines[0], r"^exists=1 name=sleeper\.exe parent=\d+ started=1 beforeNow=1 "
                                   r"path=.*\\sleeper\.exe$")
        self.assertEqual(self.system("unit", target.pid)[0], ["none"])
        target.stop()
        self.assertTrue(self.system("inspect", target.pid)[0][0].startswith("exists=0 "))

    def test_ctrl_c_cuts_a_wait_short(self):
        target = self.sleeper()
        for args, answer in [(["await", target.pid, 600], b"await false exited=0"),
                             (["sleep", 600], b"slept false")]:
            with self.subTest(args=args[0]):
                pid, fd = pty.fork()
                if pid == 0:
                    os.execvpe("wine", ["wine", SYSTEM_PROBE, *map(str, args)],
                               dict(ENV, LC_ALL="C.UTF-8"))
                try:
                    # Said once the console handler is in place.
                    read_until(fd, args[0].encode().replace(b"await", b"waiting")
                               .replace(b"sleep", b"sleeping"))
                    os.write(fd, b"\x03")
                    screen = read_until(fd, answer, timeout=60)
                    _, status = os.waitpid(pid, 0)
                    pid = 0
                finally:
                    if pid:
                        os.kill(pid, 9)
                        os.waitpid(pid, 0)
                    os.close(fd)
                self.assertIn(answer, screen)
                self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        self.assertTrue(target.alive())

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run as another user")
    def test_a_port_we_may_not_bind_is_reserved(self):
        # Wine as nobody: a port below 1024 is refused with WSAEACCES, as
        # Windows refuses an excluded port range.
        home = nobody_home()
        env = {"PATH": os.environ["PATH"], "HOME": home, "WINEPREFIX": os.path.join(home, "prefix"),
               "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "winemenubuilder.exe=d"}
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        self.addCleanup(subprocess.run, nobody + ["wineserver", "-k"], env=env,
                        stderr=subprocess.DEVNULL)
        for port, protocol, expected in [(80, "tcp", "Reserved"), (80, "udp", "Reserved"),
                                         (18473, "tcp", "Free"), (18473, "udp", "Free")]:
            with self.subTest(port=port, protocol=protocol):
                result = subprocess.run(nobody + ["wine", nobody_copy(SYSTEM_PROBE), "probe", str(port),
                                                  protocol], env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        timeout=120)
                self.assertEqual(result.stdout.decode().splitlines(), [expected])


def type_when_read(fd, keys, timeout=30):
    """Types once the console reads keys itself (raw mode): before that, the
    terminal's own line editing would turn Enter into a line feed."""
    deadline = time.monotonic() + timeout
    while termios.tcgetattr(fd)[3] & termios.ICANON:
        if time.monotonic() > deadline:
            raise AssertionError("the console never started reading")
        time.sleep(0.05)
    os.write(fd, keys)


def read_until(fd, wanted, seen=b"", timeout=30):
    start = len(seen)
    deadline = time.monotonic() + timeout
    while wanted not in seen:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError(f"never saw {wanted!r} on the terminal; it shows {seen!r}")
        seen += os.read(fd, 4096)
    return seen[start:]


def running(*words):
    """Whether some process of this machine has all of `words` in its command
    line (a Wine process's is its Windows command line)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                line = f.read().replace(b"\0", b" ")
            if all(word.encode() in line for word in words):
                return True
        except OSError:
            pass
    return False


def finish(pid, fd, timeout=30):
    """Reads the terminal until the program on it has ended: what it showed,
    without control sequences, and its wait status."""
    deadline = time.monotonic() + timeout
    screen = b""
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            raise AssertionError(f"the program never ended; the terminal shows {screen!r}")
        screen += drain(fd)
    screen += drain(fd)
    visible = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\r", b"", screen).decode("utf-8", "replace")
    return visible, status


def drain(fd):
    """What is left on the terminal once the program has ended."""
    seen = b""
    while select.select([fd], [], [], 0.2)[0]:
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the terminal has closed
            break
        if not chunk:
            break
        seen += chunk
    return seen


if __name__ == "__main__":
    unittest.main()
