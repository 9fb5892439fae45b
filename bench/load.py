"""One load process: holds COUNT loopback sockets until killed.

`load.py COUNT`: 20% TCP listeners, 60% established TCP connections (both
ends, connected to our own listeners), 20% UDP; a quarter of each on ::1, the
rest on 127.0.0.1. Ports are the system's ephemeral ones. Prints "ready"."""

import resource
import signal
import socket
import struct
import sys


def main():
    count = int(sys.argv[1])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 64)), hard))
    listeners = count * 20 // 100
    pairs = count * 30 // 100
    udp = count - listeners - 2 * pairs
    held = []

    def family(i):
        return (socket.AF_INET6, "::1") if i % 4 == 3 else (socket.AF_INET, "127.0.0.1")

    servers = {}
    for i in range(listeners):
        fam, host = family(i)
        s = socket.socket(fam, socket.SOCK_STREAM)
        s.bind((host, 0))
        s.listen(128)
        held.append(s)
        servers.setdefault(fam, s)
    for i in range(pairs):
        fam, host = family(i)
        server = servers.get(fam)
        if server is None:  # too few listeners for this family: make one
            server = servers[fam] = socket.socket(fam, socket.SOCK_STREAM)
            server.bind((host, 0))
            server.listen(128)
            held.append(server)
        c = socket.create_connection(server.getsockname()[:2])
        a, _ = server.accept()
        # Closed by a reset when we are killed: no TIME_WAIT rows left behind
        # to weigh on the next measurements.
        for end in (c, a):
            end.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        held += [c, a]
    for i in range(udp):
        fam, host = family(i)
        u = socket.socket(fam, socket.SOCK_DGRAM)
        u.bind((host, 0))
        held.append(u)
    print("ready", flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
