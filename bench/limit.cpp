// The limit: what freeing a port costs when the holder is already known.
// `freeport_limit PID PORT` ends PID through a pidfd, sleeps until it has
// exited, and binds 127.0.0.1:PORT as a server would. No look at any table:
// the part of the job that no tool can skip.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

bool number(const char* text, unsigned& value) {
    const char* end = text + std::strlen(text);
    auto [last, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && last == end;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned pid = 0;
    unsigned port = 0;
    if (argc != 3 || !number(argv[1], pid) || !number(argv[2], port) || pid < 2 || port == 0 ||
        port > 65535) {
        std::fputs("usage: freeport_limit PID PORT\n", stderr);
        return 2;
    }
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0 || ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) != 0) {
        std::perror("freeport_limit");
        return 1;
    }
    pollfd ended{fd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The exit has closed the holder's sockets: the first bind is expected
    // to succeed, a few more cover a kernel that lags.
    for (int tries = 0; tries < 1000; ++tries) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int reuse = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (bound) {
            return 0;
        }
        ::usleep(100);
    }
    std::fputs("freeport_limit: the port never came free\n", stderr);
    return 1;
}
