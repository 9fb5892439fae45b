"""A stand-in container engine of an ordinary user, speaking Docker's API on
Unix sockets: started as root, it binds its sockets as the user (or as root,
with --bound-by-root: a socket handed to the user), then listens and serves
as the user. It records each request's first line in LOG.

  fake_engine.py LOG USER claim|crashloop|stall|bus|desktop PORT PATH...

claim: its container "freeport-sock-fake-web" publishes PORT on every address;
crashloop: its container "freeport-sock-fake-postgres" is restarting and
binds PORT at each run; stall: it reads the request and never answers;
bus: a stand-in bus that records "connected" for each connection and holds it;
desktop: as Docker Desktop's backend, it holds 127.0.0.1:PORT itself for its
container "freeport-sock-fake-web", which publishes it, and lets it go when
that container is stopped (with no PATH, it only holds the port).
"""

import json
import os
import pwd
import signal
import socket
import sys
import threading

FAKE_ID = "f" * 64


# The port a desktop engine holds for its container, until it is stopped.
published = []


def containers(mode, port):
    if mode == "desktop":
        return [{"Id": FAKE_ID, "Names": ["/freeport-sock-fake-web"], "Image": "nginx:fake",
                 "State": "running",
                 "Ports": [{"IP": "127.0.0.1", "PrivatePort": 80, "PublicPort": port,
                            "Type": "tcp"}]}]
    if mode == "claim":
        return [{"Id": FAKE_ID, "Names": ["/freeport-sock-fake-web"], "Image": "nginx:fake",
                 "State": "running",
                 "Ports": [{"IP": "0.0.0.0", "PrivatePort": 80, "PublicPort": port,
                            "Type": "tcp"},
                           {"IP": "::", "PrivatePort": 80, "PublicPort": port,
                            "Type": "tcp"}]}]
    return [{"Id": FAKE_ID, "Names": ["/freeport-sock-fake-postgres"], "Image": "postgres:fake",
             "State": "restarting", "Ports": []}]


def inspect(port):
    return {"Id": FAKE_ID, "Name": "/freeport-sock-fake-postgres", "RestartCount": 7,
            "State": {"Status": "restarting", "Running": False, "Restarting": True,
                      "ExitCode": 1},
            "HostConfig": {"RestartPolicy": {"Name": "always", "MaximumRetryCount": 0},
                           "PortBindings": {"5432/tcp": [{"HostIp": "",
                                                          "HostPort": str(port)}]}}}


def reply(status, body=None):
    data = b"" if body is None else json.dumps(body).encode()
    head = f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\n" \
           f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n"
    return head.encode() + data


def serve(client, log, lock, mode, port):
    with client:
        if mode == "bus":
            with lock:
                log.write("connected\n")
                log.flush()
            while client.recv(65536):
                pass
            return
        request = b""
        while b"\r\n\r\n" not in request:
            data = client.recv(65536)
            if not data:
                return
            request += data
        line = request.split(b"\r\n", 1)[0].decode("latin-1")
        with lock:
            log.write(line + "\n")
            log.flush()
        if mode == "stall":
            while client.recv(65536):
                pass
            return
        method, target = line.split(" ")[:2]
        path = target.split("?")[0]
        if path.endswith("/containers/json"):
            client.sendall(reply("200 OK", containers(mode, port)))
        elif path.endswith(f"/containers/{FAKE_ID}/json") and mode == "crashloop":
            client.sendall(reply("200 OK", inspect(port)))
        elif method == "POST" and "/stop" in path:
            while published:
                published.pop().close()
            client.sendall(reply("204 No Content"))
        else:
            client.sendall(reply("404 Not Found", {"message": "no such container"}))


def main():
    log_path, user, mode, port, *paths = sys.argv[1:]
    port = int(port)
    entry = pwd.getpwnam(user)
    bound_by_root = "--bound-by-root" in paths
    paths = [p for p in paths if p != "--bound-by-root"]

    def become_user():
        if os.getuid() == entry.pw_uid and os.geteuid() == entry.pw_uid:
            return  # started as the user
        os.setgroups([])
        os.setresgid(entry.pw_gid, entry.pw_gid, entry.pw_gid)
        os.setresuid(entry.pw_uid, entry.pw_uid, entry.pw_uid)

    log = open(log_path, "a")
    servers = []
    if not bound_by_root:
        become_user()
    for path in paths:
        if os.path.lexists(path):
            os.unlink(path)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        servers.append(s)
    if bound_by_root:
        become_user()
    # The kernel's peer credentials are the listener's: the user's either way.
    for s in servers:
        s.listen(64)
    if mode == "desktop":
        tcp = socket.socket()
        tcp.bind(("127.0.0.1", port))
        tcp.listen()
        published.append(tcp)
    lock = threading.Lock()
    print("ready", flush=True)
    if not servers:
        while True:
            signal.pause()

    def accept(server):
        while True:
            client, _ = server.accept()
            threading.Thread(target=serve, args=(client, log, lock, mode, port),
                             daemon=True).start()

    for s in servers[1:]:
        threading.Thread(target=accept, args=(s,), daemon=True).start()
    accept(servers[0])


if __name__ == "__main__":
    main()
