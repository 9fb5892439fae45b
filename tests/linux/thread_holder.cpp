// Holds a listening socket on 127.0.0.1:PORT from a second thread after its
// main thread has ended: /proc/PID/fd of such a process shows nothing.
// `thread_holder PORT` prints "ready" once that is so, or "busy".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void* hold(void*) {
    for (;;) {
        ::pause();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, 1) != 0) {
        std::puts("busy");
        return 1;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, hold, nullptr) != 0) {
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    pthread_exit(nullptr);
}
