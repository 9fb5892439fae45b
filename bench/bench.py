"""Time to free a port: freeport against fuser, ss + kill, lsof + kill a
single-process floor of our own and the limit (a program that is handed the
holder's PID, ends it through a pidfd, waits for it and binds the port: what
no tool can skip), measured side by side in interleaved rounds. Then
`freeport --list` beside `ss -tulpn` and `ss -tuapn` under one load.

A trial: a holder process listens on 127.0.0.1:P; the clock starts when the
port is handed to the tool (typed into a waiting freeport, or the peer's
command started) and stops when P can be bound again. Load: 50 processes
holding N loopback sockets in all, or 1000 idle processes. After every trial
each load process must still be alive.

Usage: bench.py STAGE BENCHBIN OUTDIR [--quick]"""

import os
import random
import re
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HOLDER = os.path.join(HERE, "..", "tests", "linux", "holder.py")
LOAD = os.path.join(HERE, "load.py")
PROMPT = "输入端口号：".encode()
DONE = "完成".encode()


def bindable(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def wait_free(port, timeout=30):
    deadline = time.perf_counter() + timeout
    while not bindable(port):
        if time.perf_counter() > deadline:
            raise RuntimeError(f"port {port} never came free")
        time.sleep(0.0001)
    return time.perf_counter()


def free_port():
    # Below the ephemeral range, where the load's sockets live.
    while True:
        port = random.randrange(20000, 32000)
        if bindable(port):
            return port


class Target:
    def __init__(self, port):
        self.port = port
        self.proc = subprocess.Popen([sys.executable, HOLDER, "tcp4", str(port)],
                                     stdout=subprocess.PIPE, text=True)
        if not self.proc.stdout.readline().startswith("ready"):
            raise RuntimeError("target could not bind")

    def finish(self):
        """True when it was killed by SIGKILL (by the tool under test)."""
        try:
            code = self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            code = None
        self.proc.stdout.close()
        return code == -signal.SIGKILL


class Tools:
    def __init__(self, stage, benchbin):
        self.freeport = os.path.join(stage, "bin", "freeport")
        self.floor = os.path.join(benchbin, "freeport_floor")
        self.limit = os.path.join(benchbin, "freeport_limit")

    def run(self, name, target):
        """Frees the port of `target` with tool `name`; returns seconds from
        hand-over to free."""
        port = target.port
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if name == "freeport":
            proc = subprocess.Popen([self.freeport], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE)
            shown = proc.stdout.read(len(PROMPT))
            assert shown == PROMPT, shown
            t0 = time.perf_counter()
            proc.stdin.write(f"{port}\n".encode())
            proc.stdin.flush()
            # Wait without spinning, as for the peers' commands, until freeport
            # has started the termination; only then poll the port. Spinning
            # meanwhile would take a core from the tool being measured.
            shown = b""
            while not shown.endswith(DONE):
                chunk = os.read(proc.stdout.fileno(), 64)
                assert chunk, shown
                shown += chunk
            t1 = wait_free(port)
            proc.communicate(b"\n", timeout=30)
            assert shown == DONE and proc.returncode == 0, (shown, proc.returncode)
            return t1 - t0
        t0 = time.perf_counter()
        if name == "floor":
            subprocess.run([self.floor, str(port)], check=True, **quiet)
        elif name == "limit":
            subprocess.run([self.limit, str(target.proc.pid), str(port)], check=True, **quiet)
        elif name == "freeport PORT":
            # Returns once the port is free: the poll below finds it so.
            subprocess.run([self.freeport, str(port), "-q"], check=True, **quiet)
        elif name == "fuser -k":
            subprocess.run(["fuser", "-k", "-n", "tcp", str(port)], **quiet)
        elif name == "ss + kill":
            out = subprocess.run(["ss", "-Htlnp", f"sport = :{port}"], capture_output=True,
                                 text=True).stdout
            for pid in set(re.findall(r"pid=(\d+)", out)):
                os.kill(int(pid), signal.SIGKILL)
        elif name == "lsof + kill":
            out = subprocess.run(["lsof", "-t", f"-iTCP:{port}", "-sTCP:LISTEN"],
                                 capture_output=True, text=True).stdout
            for pid in out.split():
                os.kill(int(pid), signal.SIGKILL)
        else:
            raise ValueError(name)
        return wait_free(port) - t0


TOOLS = ["freeport", "freeport PORT", "floor", "limit", "fuser -k", "ss + kill", "lsof + kill"]
PEERS = ["fuser -k", "ss + kill", "lsof + kill"]
# Each tool frees two holders per round: one started after the load, with a
# PID above every load process's (what a scan in PID order finds last), and
# one started before the load, below them all (found first).
LOW = " (low PID)"
HOLDERS = ["", LOW]


class Load:
    """50 processes holding `sockets` sockets in all, plus `idle` sleepers."""

    def __init__(self, sockets, idle):
        self.procs = []
        for i in range(50 if sockets else 0):
            share = sockets // 50 + (1 if i < sockets % 50 else 0)
            self.procs.append(subprocess.Popen([sys.executable, LOAD, str(share)],
                                               stdout=subprocess.PIPE, text=True))
        for p in self.procs:
            assert p.stdout.readline().startswith("ready")
        for _ in range(idle):
            self.procs.append(subprocess.Popen(["sleep", "100000"], stdin=subprocess.DEVNULL,
                                               stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL))

    def check(self):
        dead = [p.pid for p in self.procs if p.poll() is not None]
        if dead:
            raise RuntimeError(f"bystanders died: {dead}")

    def stop(self):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()
            if p.stdout:
                p.stdout.close()


def table_sockets():
    return sum(max(0, len(open(f"/proc/net/{t}").readlines()) - 1)
               for t in ("tcp", "tcp6", "udp", "udp6"))


def measure(tools, scenario, sockets, idle, rounds):
    # Started before the load, so that their PIDs are below every load
    # process's; one for each trial that frees one.
    lows = [Target(free_port()) for _ in range((rounds + 1) * len(TOOLS))]
    load = Load(sockets, idle)
    try:
        seen = table_sockets()
        times = {name + holder: [] for name in TOOLS for holder in HOLDERS}
        # Round -1 warms caches and is not counted.
        for r in range(-1, rounds):
            order = TOOLS[r % len(TOOLS):] + TOOLS[:r % len(TOOLS)]
            for name in order:
                for holder in HOLDERS:
                    target = lows.pop() if holder == LOW else Target(free_port())
                    took = tools.run(name, target)
                    if not target.finish():
                        raise RuntimeError(f"{name} did not end the holder of {target.port}")
                    load.check()
                    if r >= 0:
                        times[name + holder].append(took)
        print(f"{scenario}: {seen} sockets in the tables, {len(load.procs)} load processes",
              flush=True)
        return times
    finally:
        load.stop()
        for t in lows:
            t.proc.kill()
            t.finish()


LISTERS = ["freeport --list", "ss -tulpn", "ss -tuapn"]


def measure_list(tools, sockets, idle, rounds):
    """`freeport --list` beside ss listing the same tables with their
    processes (-l: listening only, as the issue names it; -a: every socket,
    as freeport lists them), in interleaved rounds, output read through a pipe."""
    load = Load(sockets, idle)
    try:
        times = {name: [] for name in LISTERS}
        commands = {"freeport --list": [tools.freeport, "--list"],
                    "ss -tulpn": ["ss", "-tulpn"], "ss -tuapn": ["ss", "-tuapn"]}
        for r in range(-1, rounds):
            order = LISTERS[r % len(LISTERS):] + LISTERS[:r % len(LISTERS)]
            for name in order:
                t0 = time.perf_counter()
                out = subprocess.run(commands[name], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL).stdout
                took = time.perf_counter() - t0
                assert out, name
                load.check()
                if r >= 0:
                    times[name].append(took)
        processes = sum(1 for d in os.listdir("/proc") if d.isdigit())
        described = f"{table_sockets()} sockets in the tables, {processes} processes"
        print(f"--list: {described}", flush=True)
        return {"load": described, "times": times}
    finally:
        load.stop()


def extras(stage, benchbin, rounds):
    """freeport's own overhead, the listing tool's reaction to a closed pipe,
    and each process's peak memory, under the heaviest load."""
    result = {}
    stub = os.path.join(HERE, "..", "build", "bench", "stubstage")
    os.makedirs(os.path.join(stub, "bin"), exist_ok=True)
    os.makedirs(os.path.join(stub, "libexec", "freeport"), exist_ok=True)
    subprocess.run(["cp", os.path.join(stage, "bin", "freeport"), os.path.join(stub, "bin")],
                   check=True)
    for tool in ("netstat", "taskkill"):
        subprocess.run(["cp", os.path.join(benchbin, f"stub_{tool}"),
                        os.path.join(stub, "libexec", "freeport", tool)], check=True)
    own, baseline = [], []
    for _ in range(rounds * 10):
        t0 = time.perf_counter()
        subprocess.run([os.path.join(stub, "bin", "freeport")], input=b"1\n\n",
                       stdout=subprocess.DEVNULL, check=True)
        own.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        subprocess.run([os.path.join(benchbin, "stub_taskkill")], check=True)
        baseline.append(time.perf_counter() - t0)
    result["overhead_ms"] = (statistics.median(own) - statistics.median(baseline)) * 1000

    load = Load(30000, 0)
    try:
        netstat = os.path.join(stage, "libexec", "freeport", "netstat")
        gaps = []
        for _ in range(rounds):
            proc = subprocess.Popen([netstat, "-ano"], stdout=subprocess.PIPE)
            proc.stdout.readline()
            t0 = time.perf_counter()
            proc.stdout.close()
            os.waitpid(proc.pid, 0)
            gaps.append(time.perf_counter() - t0)
            proc.returncode = 0
        result["listing_end_ms"] = statistics.median(gaps) * 1000
        peak = os.path.join(benchbin, "peak")

        def peak_kib(cmd, stdin=b""):
            out = subprocess.run([peak, *cmd], input=stdin, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, timeout=60).stderr.decode()
            return int(re.search(r"peak-kib (\d+)", out).group(1))

        result["rss_netstat_kib"] = peak_kib([netstat, "-ano"])
        port = free_port()
        target = Target(port)
        result["rss_freeport_kib"] = peak_kib([os.path.join(stage, "bin", "freeport")],
                                              f"{port}\n\n".encode())
        target.finish()
        victim = subprocess.Popen(["sleep", "100000"])
        result["rss_taskkill_kib"] = peak_kib(
            [os.path.join(stage, "libexec", "freeport", "taskkill"), "/pid", str(victim.pid), "/f"])
        victim.wait()
    finally:
        load.stop()
    return result


def ms(seconds):
    return seconds * 1000


def report(results, listing, extra, machine, command, load):
    lines = [f"Measured on {machine}, with `{command}`; load average (1 min) {load[0]:.2f} "
             f"at the start, {load[1]:.2f} at the end.", "",
             "Median time to free a TCP port, in ms (from the port handed over until it can be "
             "bound again):", ""]
    scenarios = list(results)
    lines.append("| tool | " + " | ".join(scenarios) + " |")
    lines.append("|---|" + "---:|" * len(scenarios))
    for holder in HOLDERS:
        for name in TOOLS:
            cells = [f"{ms(statistics.median(results[s][name + holder])):.1f}"
                     for s in scenarios]
            lines.append(f"| {name}{holder} | " + " | ".join(cells) + " |")
    lines += ["", "Ratios, median of the per-round ratios (peer time / freeport time; for the "
              "floor and the limit, freeport time / theirs; for the command line against the "
              "interactive run, its time / the interactive run's):", ""]
    lines.append("| ratio | " + " | ".join(scenarios) + " |")
    lines.append("|---|" + "---:|" * len(scenarios))

    def row(label, top, bottom, per=lambda a, b: a / b, cell=lambda m: f"{m:.2f}×"):
        # The median of the per-round figures, each scenario in its column.
        cells = [cell(statistics.median([per(a, b) for a, b in
                                         zip(results[s][top], results[s][bottom])]))
                 for s in scenarios]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")

    for holder in HOLDERS:
        for peer, over in [(p, "freeport") for p in PEERS] + [("fuser -k", "freeport PORT")]:
            row(f"{peer} / {over}{holder}", peer + holder, over + holder)
    row("freeport / floor", "freeport", "floor")
    for holder in HOLDERS:
        for over, under in (("freeport PORT", "freeport"), ("freeport PORT", "limit")):
            row(f"{over} / {under}{holder}", over + holder, under + holder)
    row("freeport − floor", "freeport", "floor", per=lambda a, b: a - b,
        cell=lambda m: f"{ms(m):.1f} ms")
    if listing:
        lines += ["", f"Listing every socket with its holders, {listing['load']}: median ms, and "
                  "the median of the per-round ratios (ss time / freeport time):", "",
                  "| command | ms | ss / freeport --list |", "|---|---:|---:|"]
        for name in LISTERS:
            times = listing["times"][name]
            ratio = ""
            if name != LISTERS[0]:
                per_round = [a / b for a, b in zip(times, listing["times"][LISTERS[0]])]
                ratio = f"{statistics.median(per_round):.2f}×"
            lines.append(f"| `{name}` | {ms(statistics.median(times)):.1f} | {ratio} |")
    if extra:
        lines += ["",
                  f"- freeport's own part of a run (start, dialogue, both tools spawned, with "
                  f"stub tools): {extra['overhead_ms']:.2f} ms",
                  f"- the listing tool ends {extra['listing_end_ms']:.3f} ms after its reader "
                  f"closes the pipe (30k sockets)",
                  f"- peak resident memory at 30k sockets: freeport "
                  f"{extra['rss_freeport_kib'] / 1024:.1f} MiB, netstat "
                  f"{extra['rss_netstat_kib'] / 1024:.1f} MiB, taskkill "
                  f"{extra['rss_taskkill_kib'] / 1024:.1f} MiB"]
    return "\n".join(lines) + "\n"


def chart(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    scenarios = list(results)
    fig, ax = plt.subplots(figsize=(8, 5))
    # The socket loads make a line; the idle-process load stands apart.
    loads = [i for i, s in enumerate(scenarios) if "idle" not in s]
    for name in TOOLS:
        y = [ms(statistics.median(results[s][name])) for s in scenarios]
        line, = ax.plot(loads, [y[i] for i in loads], marker="o", label=name)
        others = [i for i in range(len(scenarios)) if i not in loads]
        ax.plot(others, [y[i] for i in others], marker="s", linestyle="", color=line.get_color())
    ax.set_xticks(range(len(scenarios)), scenarios)
    ax.set_yscale("log")
    ax.set_xlabel("load (loopback sockets held by 50 processes, or idle processes)")
    ax.set_ylabel("median time to free a TCP port (ms, log scale)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    stage, benchbin, outdir = sys.argv[1:4]
    quick = "--quick" in sys.argv
    tools = Tools(stage, benchbin)
    started_load = os.getloadavg()[0]
    if quick:
        scenarios = [("N=0", 0, 0), ("N=1k", 1000, 0), ("100 idle", 0, 100)]
        rounds = 3
    else:
        scenarios = [("N=0", 0, 0), ("N=1k", 1000, 0), ("N=10k", 10000, 0),
                     ("N=30k", 30000, 0), ("1000 idle", 0, 1000)]
        rounds = 15
    results = {name: measure(tools, name, n, idle, rounds) for name, n, idle in scenarios}
    listing = (measure_list(tools, 1000, 100, rounds) if quick
               else measure_list(tools, 10000, 950, rounds))
    extra = None if quick else extras(stage, benchbin, rounds)
    with open("/proc/cpuinfo") as f:
        model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "?")
    machine = (f"{model}, {os.cpu_count()} cores, "
               + subprocess.run(["uname", "-sr"], capture_output=True, text=True).stdout.strip())
    command = "bench/run --quick" if quick else "bench/run"
    text = report(results, listing, extra, machine, command,
                  (started_load, os.getloadavg()[0]))
    print(text)
    if not quick:
        os.makedirs(outdir, exist_ok=True)
        with open(os.path.join(outdir, "results.md"), "w") as f:
            f.write(text)
        chart(results, os.path.join(outdir, "time-to-free.png"))


if __name__ == "__main__":
    main()
