"""Holds a loopback socket until killed: `holder.py KIND PORT [COUNT]`.

KIND is tcp4, tcp6, udp4, udp6 (bound to PORT) or client4 (connected to a
TCP listener on 127.0.0.1:PORT). Prints "ready" once the socket is there, or
"busy" and exits 1 when PORT is taken. Port 0 takes a free one, which
follows "ready". COUNT extra UDP sockets on ephemeral
ports make the listing long."""

import signal
import socket
import sys

KINDS = {
    "tcp4": (socket.AF_INET, socket.SOCK_STREAM, "127.0.0.1"),
    "tcp6": (socket.AF_INET6, socket.SOCK_STREAM, "::1"),
    "udp4": (socket.AF_INET, socket.SOCK_DGRAM, "127.0.0.1"),
    "udp6": (socket.AF_INET6, socket.SOCK_DGRAM, "::1"),
}


def main():
    kind, port = sys.argv[1], int(sys.argv[2])
    extra = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    held = []
    try:
        if kind == "client4":
            s = socket.create_connection(("127.0.0.1", port))
        else:
            family, type_, host = KINDS[kind]
            s = socket.socket(family, type_)
            s.bind((host, port))
            if type_ == socket.SOCK_STREAM:
                s.listen()
        held.append(s)
        for _ in range(extra):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind(("127.0.0.1", 0))
            held.append(u)
    except OSError:
        print("busy", flush=True)
        return 1
    print("ready", held[0].getsockname()[1], flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    sys.exit(main())
