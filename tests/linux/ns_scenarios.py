"""Runs one scenario as the first process of a PID namespace of its own and
prints what was seen as JSON. Everything it starts, it starts itself; when it
ends, the namespace and whatever is left in it end too.

`ns_scenarios.py NAME CONFIG`: CONFIG is JSON with the staged freeport
("freeport"), its tools ("tools") and whatever the scenario needs."""

import fcntl
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HOLDER = os.path.join(HERE, "holder.py")


def free_port():
    for _ in range(100):
        p = random.randrange(20000, 30000)
        try:
            for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
                for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                    with socket.socket(family, kind) as s:
                        s.bind((host, p))
            return p
        except OSError:
            continue
    raise RuntimeError("no free port")


def holder(port, kind="tcp4", **kwargs):
    proc = subprocess.Popen([sys.executable, HOLDER, kind, str(port)], stdout=subprocess.PIPE,
                            text=True, **kwargs)
    if proc.stdout.readline().split()[:1] != ["ready"]:
        raise RuntimeError("holder could not bind")
    return proc


def ended_by(proc, timeout=10):
    """The signal that ended `proc`, or None while it lives on."""
    try:
        code = proc.wait(timeout)
    except subprocess.TimeoutExpired:
        return None
    return -code if code < 0 else code


def run(cfg, stdin, exe=None, **kwargs):
    result = subprocess.run([exe or cfg["freeport"]], input=stdin, capture_output=True,
                            timeout=60, **kwargs)
    return {"status": result.returncode, "stdout": result.stdout.decode("utf-8", "replace"),
            "stderr": result.stderr.decode("utf-8", "replace")}


def staged(cfg, netstat_script):
    """freeport in a prefix of its own with a stand-in listing tool and the
    real termination tool."""
    prefix = tempfile.mkdtemp()
    os.makedirs(os.path.join(prefix, "bin"))
    libexec = os.path.join(prefix, "libexec", "freeport")
    os.makedirs(libexec)
    exe = os.path.join(prefix, "bin", "freeport")
    subprocess.run(["cp", cfg["freeport"], exe], check=True)
    subprocess.run(["cp", os.path.join(cfg["tools"], "taskkill"), libexec], check=True)
    with open(os.path.join(libexec, "netstat"), "w") as f:
        f.write(netstat_script)
    os.chmod(os.path.join(libexec, "netstat"), 0o755)
    return prefix, exe


def init_shares_the_socket(cfg):
    # As systemd's socket activation does: init makes the socket, the service
    # inherits it.
    port = free_port()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", port))
    sock.listen()
    service = subprocess.Popen(["sleep", "1000"], pass_fds=[sock.fileno()])
    first = run(cfg, f"{port}\n\n".encode())
    first["service_ended_by"] = ended_by(service)
    second = run(cfg, f"{port}\n\n".encode())
    init = subprocess.run([os.path.join(cfg["tools"], "taskkill"), "/pid", "1", "/f"],
                          capture_output=True, text=True)
    return {"first": first, "second": second,
            "taskkill_init": {"status": init.returncode, "stderr": init.stderr}}


def another_namespaces_proc(cfg):
    port = free_port()
    target = holder(port)
    canary = subprocess.Popen(["sleep", "1000"])
    result = run(cfg, f"{port}\n\n".encode())
    time.sleep(0.5)
    result["holder_alive"] = target.poll() is None
    result["canary_alive"] = canary.poll() is None
    result["proc_self"] = os.readlink("/proc/self")
    return result


def too_few_descriptors(cfg):
    # The real listing tool with room for one descriptor of its own: enough
    # for /proc, too few to read the socket tables or any process's
    # descriptors. freeport itself keeps its usual limit.
    port = free_port()
    _, exe = staged(cfg, f"""#!{sys.executable}
import os, resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, ({cfg["nofile"]}, {cfg["nofile"]}))
os.execv({os.path.join(cfg["tools"], "netstat")!r}, ["netstat"] + sys.argv[1:])
""")
    return run(cfg, f"{port}\n\n".encode(), exe=exe)


def main_thread_ended(cfg):
    port = free_port()
    proc = subprocess.Popen([cfg["thread_holder"], str(port)], stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready"
    result = run(cfg, f"{port}\n\n".encode())
    result["holder_ended_by"] = ended_by(proc)
    return result


def listing_never_ends(cfg):
    port = free_port()
    target = holder(port)
    pidfile = tempfile.mktemp()
    _, exe = staged(cfg, f"""#!{sys.executable}
import os, sys, time
open({pidfile!r}, "w").write(str(os.getpid()))
sys.stdout.write("  TCP    127.0.0.1:{port}   0.0.0.0:0   LISTENING   {target.pid}\\n")
sys.stdout.flush()
time.sleep(1000)
""")
    start = time.monotonic()
    result = run(cfg, f"{port}\n\n".encode(), exe=exe)
    result["seconds"] = time.monotonic() - start
    result["holder_ended_by"] = ended_by(target)
    with open(pidfile) as f:
        listing = int(f.read())
    # freeport reaps what it ends: nothing of the listing tool may be left.
    result["listing_left"] = os.path.exists(f"/proc/{listing}")
    return result


def sigchld_ignored(cfg):
    port = free_port()
    target = holder(port)

    def ignore():
        signal.signal(signal.SIGCHLD, signal.SIG_IGN)

    result = run(cfg, f"{port}\n\n".encode(), preexec_fn=ignore)
    result["holder_ended_by"] = ended_by(target)
    return result


def nonblocking_input(cfg):
    port = free_port()
    target = holder(port)
    r, w = os.pipe()
    fcntl.fcntl(r, fcntl.F_SETFL, fcntl.fcntl(r, fcntl.F_GETFL) | os.O_NONBLOCK)
    proc = subprocess.Popen([cfg["freeport"]], stdin=r, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    os.close(r)
    time.sleep(0.5)  # the user has not typed yet
    os.write(w, f"{port}\n".encode())
    time.sleep(0.3)
    os.write(w, b"\n")
    os.close(w)
    out, err = proc.communicate(timeout=60)
    return {"status": proc.returncode, "stdout": out.decode("utf-8", "replace"),
            "stderr": err.decode("utf-8", "replace"), "holder_ended_by": ended_by(target)}


def pid_max_lowered(cfg):
    # pid_max is the whole machine's: a copy of our own stands over it, in
    # this namespace's mounts only, lower than the holder's PID.
    port = free_port()
    for _ in range(20):  # PIDs here start low; a pid_max of 1 would mean "unknown"
        subprocess.run(["true"])
    target = holder(port)
    fake = tempfile.mktemp()
    with open(fake, "w") as f:
        f.write(f"{target.pid - 1}\n")
    subprocess.run(["mount", "--bind", fake, "/proc/sys/kernel/pid_max"], check=True)
    with open("/proc/sys/kernel/pid_max") as f:
        shown = int(f.read())
    result = run(cfg, f"{port}\n\n".encode())
    result["pid_max"] = shown
    result["holder_pid"] = target.pid
    result["holder_ended_by"] = ended_by(target)
    return result


def owner_of_another_user(cfg):
    port = free_port()
    target = holder(port)  # ours, root's
    nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    # A copy the user can reach: the build may lie under a private folder.
    stage = os.path.dirname(os.path.dirname(cfg["freeport"]))
    mine = tempfile.mkdtemp()
    os.chmod(mine, 0o755)
    for part in ("bin", "libexec"):
        shutil.copytree(os.path.join(stage, part), os.path.join(mine, part), symlinks=True)
    as_user = subprocess.run(nobody + [os.path.join(mine, "bin", "freeport")], input=f"{port}\n\n".encode(),
                             capture_output=True, timeout=60)
    user = {"status": as_user.returncode, "stdout": as_user.stdout.decode("utf-8", "replace"),
            "holder_alive": target.poll() is None}
    root = run(cfg, f"{port}\n\n".encode())
    root["holder_ended_by"] = ended_by(target)
    return {"user": user, "root": root}


SCENARIOS = {f.__name__: f for f in (
    init_shares_the_socket, another_namespaces_proc, too_few_descriptors, main_thread_ended,
    listing_never_ends, sigchld_ignored, nonblocking_input, pid_max_lowered,
    owner_of_another_user)}


def main():
    name, cfg = sys.argv[1], json.loads(sys.argv[2])
    report = SCENARIOS[name](cfg)
    report["pid1"] = os.getpid() == 1
    json.dump(report, sys.stdout)


if __name__ == "__main__":
    main()
