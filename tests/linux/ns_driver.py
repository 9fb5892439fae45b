"""Runs freeport as the first process of a PID namespace of its own, with a
canary beside it, and reports as JSON whether the canary survived.

`ns_driver.py FREEPORT INPUT`: INPUT is the text typed at the prompts."""

import json
import os
import subprocess
import sys
import time


def others():
    me = os.getpid()
    return {int(p) for p in os.listdir("/proc") if p.isdigit() and int(p) != me}


def main():
    freeport, stdin = sys.argv[1], sys.argv[2].encode()
    canary = subprocess.Popen(["sleep", "1000"])
    result = subprocess.run([freeport], input=stdin, capture_output=True, timeout=60)
    # The termination tool is not waited for by freeport: it is ours now, as
    # the namespace's first process. Reap it and anything else but the canary.
    deadline = time.monotonic() + 20
    while others() - {canary.pid} and time.monotonic() < deadline:
        try:
            os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            pass
        time.sleep(0.02)
    alive = canary.poll() is None
    canary.kill()
    canary.wait()
    json.dump({"pid1": os.getpid() == 1, "status": result.returncode,
               "stdout": result.stdout.decode("utf-8", "replace"),
               "stderr": result.stderr.decode("utf-8", "replace"),
               "canary_alive": alive, "leftovers": sorted(others())}, sys.stdout)


if __name__ == "__main__":
    main()
