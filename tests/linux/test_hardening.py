"""freeport against hostile input, broken listing tools, inherited
descriptors and many runs at once. The tools here are stand-ins that record
what they were given; nothing is ever ended but our own holders."""

import os
import signal
import subprocess
import sys
import textwrap
import time

from harness import (DONE, FAMILY, INVALID, NO_OWNER, OS_ERROR, PROMPT, TOOLS, Holder, Staged,
                     bindable, figure)

MIB = 1 << 20

# Records that it ran, for which run (the tools inherit freeport's
# environment) and with what, then hands over to the real tool.
RECORDING_WRAPPER = """\
#!/bin/sh
printf '%s %s\\n' "${{RUN:-0}}" "$*" > {log}/{name}.$$
exec {real} "$@"
"""

# Stands in for the listing tool: `body` gets `out`, our standard output as
# bytes, and `done`, to call if the listing ever reaches its end.
LISTING = """\
#!{python}
import os, sys
out = sys.stdout.buffer
def done():
    open({marker!r}, "w").close()
{body}
"""


class Hardening(Staged):
    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.prefix, "log")
        os.makedirs(self.log)
        self.marker = os.path.join(self.prefix, "listing-finished")

    def wrap(self, name):
        self.tool(name, RECORDING_WRAPPER.format(log=self.log, name=name,
                                                 real=os.path.join(TOOLS, name)))

    def listing(self, body):
        self.tool("netstat", LISTING.format(python=sys.executable, marker=self.marker,
                                            body=textwrap.dedent(body)))

    def runs_of(self, name):
        runs = []
        for entry in sorted(os.listdir(self.log)):
            if entry.startswith(name + "."):
                with open(os.path.join(self.log, entry)) as f:
                    runs.append(f.read().split())
        return runs

    def test_bad_console_input_never_reaches_a_tool(self):
        self.wrap("netstat")
        self.wrap("taskkill")
        invalid = [
            b"8" * MIB + b"\n\n",                  # a port line of 1 MiB
            b"80" + b" " * MIB + b"x\n\n",         # cutting it would leave "80"
            b"80\x0080\n\n", b"\x00" * 64 + b"\n\n",
            b"\xff\xfe80\n\n", b"8\xc0\xb0\n\n",   # invalid UTF-8, an overlong "0"
            b"\xef\xbc\n\n",                       # half a fullwidth digit
            b"\r\r", b"\r\n\r\n", b"\n",           # empty port lines
        ]
        for stdin in invalid:
            with self.subTest(stdin=stdin[:20]):
                result = self.run_freeport(stdin, exe=self.exe)
                self.assertEqual(result.stdout.decode("utf-8"), PROMPT + INVALID + DONE)
                self.assertEqual(result.returncode, 1)
        ended_early = [(b"", PROMPT), (b"x", PROMPT + INVALID + DONE),
                       (b"http\r", PROMPT + INVALID + DONE)]
        for stdin, shown in ended_early:
            with self.subTest(stdin=stdin):
                result = self.run_freeport(stdin, exe=self.exe)
                self.assertEqual(result.stdout.decode("utf-8"), shown)
                self.assertEqual(result.returncode, 1)
        self.assertEqual(self.runs_of("netstat"), [])
        self.assertEqual(self.runs_of("taskkill"), [])
        figure(f"console input: {len(invalid) + len(ended_early)} hostile inputs (1 MiB lines, NUL, "
               "invalid UTF-8, lone CR, no break, end of input): no tool was started")

    def test_broken_listings_end_nothing(self):
        self.wrap("taskkill")
        line = "  TCP    127.0.0.1:4321   0.0.0.0:0   LISTENING   "
        # What the user is told: "nobody" only from a listing that ended well.
        broken = {
            "prints nothing": ("pass", NO_OWNER),
            "fails": ("sys.exit(3)", OS_ERROR),
            "dies mid-line": (f"""\
                out.write(b"{line}12"); out.flush()
                os.kill(os.getpid(), 9)""", OS_ERROR),
            "prints nothing and fails": ("sys.exit(1)", OS_ERROR),
            "one 10 MiB line without a break": (f"""\
                out.write(b"{line}" + b"7" * (10 << 20))""", NO_OWNER),
            "speaks only to stderr": (f"""\
                sys.stderr.write("{line}4242\\n")""", NO_OWNER),
            "a line too long to be one": (f"""\
                out.write(b"{line}" + b" " * (10 << 20) + b"4242\\n")""", NO_OWNER),
        }
        for name, (body, told) in broken.items():
            with self.subTest(listing=name):
                self.listing(body)
                result = self.run_freeport(b"4321\n\n", exe=self.exe)
                self.assertEqual(result.stdout.decode("utf-8"), PROMPT + told + DONE)
                self.assertEqual(result.returncode, 1)
        self.assertEqual(self.runs_of("taskkill"), [])
        figure(f"listing faults: {len(broken)} broken listing tools ({', '.join(broken)}): "
               "nothing was ended; those that failed were reported as failures")

    def test_owner_after_a_huge_line_is_still_found(self):
        self.tool("taskkill", f"#!/bin/sh\necho \"$2\" > {self.log}/taskkill.pid\n")
        self.listing("""\
            out.write(b"x" * (10 << 20) + b"\\n")
            out.write(b"  TCP    127.0.0.1:4321   0.0.0.0:0   LISTENING   4242\\n")
            done()""")
        result = self.run_freeport(b"4321\n\n", exe=self.exe)
        self.assertEqual(result.stdout.decode("utf-8"), PROMPT + DONE)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(self.wait_for_file(os.path.join(self.log, "taskkill.pid")), "4242\n")

    def wait_for_file(self, path, timeout=10):
        """The text of a file that a tool we no longer wait for will write."""
        deadline = time.monotonic() + timeout
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(path) as f:
            return f.read()

    def peak_memory_kib(self, stdin_first):
        """Runs freeport, sends `stdin_first`, and reads its peak resident set
        while it waits at the notice; then lets it end."""
        proc = subprocess.Popen([self.exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        proc.stdin.write(stdin_first)
        proc.stdin.flush()
        shown = b""
        while not shown.endswith(DONE.encode()):
            chunk = os.read(proc.stdout.fileno(), 4096)
            self.assertTrue(chunk, shown)
            shown += chunk
        with open(f"/proc/{proc.pid}/status") as f:
            peak = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
        proc.communicate(b"\n", timeout=30)
        return peak, shown.decode("utf-8"), proc.returncode

    def test_a_million_lines_with_the_match_last_in_bounded_memory(self):
        self.tool("taskkill", f"#!/bin/sh\necho \"$2\" > {self.log}/taskkill.pid\n")
        self.listing("""\
            chunk = b"  TCP    127.0.0.1:1234   127.0.0.1:4321   ESTABLISHED   1\\n" * 10000
            for _ in range(100):
                out.write(chunk)
            out.write(b"  UDP    [::1]:4321   *:*   4242\\n")
            done()""")
        peak, shown, status = self.peak_memory_kib(b"4321\n")
        self.assertEqual(shown, PROMPT + DONE)
        self.assertEqual(status, 0)
        self.assertEqual(self.wait_for_file(os.path.join(self.log, "taskkill.pid")), "4242\n")
        # Sanitizers keep shadow memory and freed blocks of their own: no bound
        # to check there.
        if not os.environ.get("FREEPORT_SANITIZED"):
            self.assertLess(peak, 8 * 1024, "freeport kept far more than one line")
            figure(f"listing of a million lines, owner last: freeport peak resident set {peak} KiB")

    def test_match_first_stops_the_listing(self):
        self.tool("taskkill", "#!/bin/sh\nexit 0\n")
        self.listing("""\
            out.write(b"  TCP    127.0.0.1:4321   0.0.0.0:0   LISTENING   4242\\n")
            out.flush()
            for _ in range(1000000):
                out.write(b"  TCP    127.0.0.1:1   0.0.0.0:0   LISTENING   1\\n")
            done()""")
        start = time.monotonic()
        result = self.run_freeport(b"4321\n\n", exe=self.exe)
        took = time.monotonic() - start
        self.assertEqual(result.stdout.decode("utf-8"), PROMPT + DONE)
        self.assertEqual(result.returncode, 0)
        self.assertFalse(os.path.exists(self.marker), "the listing ran to its end")
        # freeport waited for the listing tool, so it has ended: on the pipe.
        self.assertIn(b"BrokenPipeError", result.stderr)
        figure(f"listing of a million lines, owner first: run ended after {took:.2f} s, "
               "the listing tool ended on the closed pipe")

    def test_tools_inherit_only_the_standard_descriptors(self):
        show_fds = """\
            import os
            fds = {}
            for name in os.listdir("/proc/self/fd"):
                try:
                    fds[name] = os.readlink("/proc/self/fd/" + name)
                except OSError:
                    pass  # the listing's own, closed by now
            open(%r, "w").write(" ".join(sorted(fds)))
        """
        self.listing(textwrap.dedent(show_fds % os.path.join(self.log, "netstat.fds")) +
                     'out.write(b"  TCP    127.0.0.1:4321   0.0.0.0:0   LISTENING   4242\\n")\n')
        self.tool("taskkill", f"#!{sys.executable}\n" +
                  textwrap.dedent(show_fds % os.path.join(self.log, "taskkill.fds")))
        # Descriptors of our own that freeport inherits must go no further.
        r, w = os.pipe()
        leak = os.open(self.prefix, os.O_RDONLY)
        try:
            result = self.run_freeport(b"4321\n\n", exe=self.exe, pass_fds=(r, w, leak))
        finally:
            for fd in (r, w, leak):
                os.close(fd)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(self.wait_for_file(os.path.join(self.log, "netstat.fds")), "0 1 2")
        self.assertEqual(self.wait_for_file(os.path.join(self.log, "taskkill.fds")), "0 1 2")
        figure("descriptors: with 3 extra descriptors open in freeport, both tools saw only 0 1 2")

    def test_fifty_runs_at_once_each_end_their_own_holder(self):
        self.tool("netstat")
        self.wrap("taskkill")
        # TCP and UDP, v4 and v6 hand out port numbers apart: a number that
        # two sockets share would give one run two owners to choose from.
        taken = set()

        def holder(kind):
            while True:
                h = Holder(kind, 0)
                self.holders.append(h)
                self.assertTrue(h.ready)
                others = [k for k in FAMILY if k != kind]
                if h.port not in taken and all(bindable(k, h.port) for k in others):
                    taken.add(h.port)
                    return h
                h.stop()

        targets = [holder("tcp4" if i % 2 else "udp6") for i in range(50)]
        bystanders = [holder("tcp6") for _ in range(50)]
        runs = [subprocess.Popen([self.exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=dict(os.environ, RUN=str(i)))
                for i in range(len(targets))]
        for run, target in zip(runs, targets):
            run.stdin.write(f"{target.port}\n\n".encode())
            run.stdin.close()
        for run in runs:
            self.assertEqual(run.stdout.read().decode("utf-8"), PROMPT + DONE)
            self.assertEqual(run.wait(60), 0)
            run.stdout.close()
            run.stderr.close()
        for target in targets:
            self.assertEqual(target.died_of(), signal.SIGKILL)
        self.assertTrue(all(b.alive() for b in bystanders), "a bystander was ended")
        # Which run asked to end which process: each its own holder, once.
        asked = sorted((int(run), int(args[1])) for run, *args in self.runs_of("taskkill"))
        self.assertEqual(asked, [(i, target.proc.pid) for i, target in enumerate(targets)])
        figure("load: 50 runs at once against 50 holders and 50 bystanders: "
               "each run ended its own holder and nothing else")
