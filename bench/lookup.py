"""The command line's lookup on Linux, timed in-process, beside fuser -k on the
same load and the same holder.

For each load (bench.py's: 50 processes holding N loopback sockets, or idle
processes) and each holder (one started after the load, whose PID is above
every load process's, and one started before it, whose PID is below), the
time System::sockets() takes from its call until every holder is found
(`complete`, and `any`: until one holder of each socket is), measured by the
test driver `system_probe time`; then `fuser -k` frees the same port and is
timed from its start until the port can be bound again.

Usage: lookup.py SYSTEM_PROBE [--quick] [LOAD...], LOAD as "N=30k". Prints medians (ms) and the ratios
fuser -k / lookup; asserts nothing about speed."""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import Load, Target, free_port, wait_free  # noqa: E402

CALLS = 5  # sockets() calls per measurement, in one process; their median counts


def lookup_ms(probe, port, how):
    out = subprocess.run([probe, "time", str(port), how, str(CALLS)], capture_output=True,
                         text=True, check=True).stdout.split()
    if out[:1] != ["time"]:
        raise RuntimeError(" ".join(out))
    return float(out[1]) / 1000


def fuser_ms(port):
    t0 = time.perf_counter()
    subprocess.run(["fuser", "-k", "-n", "tcp", str(port)], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return (wait_free(port) - t0) * 1000


def main():
    probe = sys.argv[1]
    quick = "--quick" in sys.argv
    scenarios = ([("N=0", 0, 0), ("N=1k", 1000, 0), ("100 idle", 0, 100)] if quick else
                 [("N=0", 0, 0), ("N=1k", 1000, 0), ("N=10k", 10000, 0), ("N=30k", 30000, 0),
                  ("1000 idle", 0, 1000)])
    chosen = [a for a in sys.argv[2:] if a != "--quick"]
    if chosen:  # only the loads named, as "N=30k" "1000 idle"
        scenarios = [s for s in scenarios if s[0] in chosen]
    rounds = 3 if quick else 9
    rows = []
    for scenario, sockets, idle in scenarios:
        # Started before the load: PIDs below every load process's.
        lows = [Target(free_port()) for _ in range(rounds)]
        load = Load(sockets, idle)
        try:
            times = {}
            for r in range(rounds):
                port = free_port()
                new = Target(port)
                for kind, target in (("low PID", lows[r]), ("new PID", new)):
                    for how in ("complete", "any"):
                        times.setdefault((kind, how), []).append(
                            lookup_ms(probe, target.port, how))
                    times.setdefault((kind, "fuser -k"), []).append(fuser_ms(target.port))
                    if not target.finish():
                        raise RuntimeError("fuser -k did not end the holder")
                load.check()
        finally:
            load.stop()
        for kind in ("low PID", "new PID"):
            med = {k: statistics.median(times[(kind, k)]) for k in ("complete", "any", "fuser -k")}
            rows.append((scenario, kind, med))
            print(f"{scenario:9} {kind}: lookup complete {med['complete']:.2f} ms, "
                  f"any {med['any']:.2f} ms, fuser -k {med['fuser -k']:.2f} ms; "
                  f"fuser/complete {med['fuser -k'] / med['complete']:.1f}x, "
                  f"fuser/any {med['fuser -k'] / med['any']:.1f}x", flush=True)


if __name__ == "__main__":
    main()
