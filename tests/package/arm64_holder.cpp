// Holds a TCP port on 127.0.0.1 until it is ended: `holder PORT` (0: any
// free port) prints "ready PORT" once it listens. Built for arm64 by the npm
// tests, so that an arm64 freeport frees a port an arm64 process holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 0));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(fd, 8) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("holder");
        return 1;
    }
    std::printf("ready %u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}
