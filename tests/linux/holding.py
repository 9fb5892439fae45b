"""Loopback sockets held by processes of the tests' own."""

import os
import socket
import subprocess
import sys

HOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "holder.py")

FAMILY = {"tcp4": (socket.AF_INET, socket.SOCK_STREAM, "127.0.0.1"),
          "tcp6": (socket.AF_INET6, socket.SOCK_STREAM, "::1"),
          "udp4": (socket.AF_INET, socket.SOCK_DGRAM, "127.0.0.1"),
          "udp6": (socket.AF_INET6, socket.SOCK_DGRAM, "::1")}


def bindable(kind, port):
    family, type_, host = FAMILY[kind]
    with socket.socket(family, type_) as s:
        if type_ == socket.SOCK_STREAM:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
            return True
        except OSError:
            return False


class Holder:
    def __init__(self, kind, port, extra=0):
        self.proc = subprocess.Popen([sys.executable, HOLDER, kind, str(port), str(extra)],
                                     stdout=subprocess.PIPE, text=True)
        answer = self.proc.stdout.readline().split()
        self.ready = answer[:1] == ["ready"]
        self.port = int(answer[1]) if self.ready else None

    def alive(self):
        return self.proc.poll() is None

    def died_of(self, timeout=10):
        """The signal that ended it, waiting for it to end."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        return -code if code < 0 else None

    def stop(self):
        if self.alive():
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
