// Holds a listening socket on 127.0.0.1:PORT where /proc/PID/fd does not
// show it. `hidden_holder unshared PORT`: a second thread with a descriptor
// table of its own (unshare(CLONE_FILES)) holds it, the main thread's table
// no longer does. `hidden_holder uring PORT`: an io_uring instance holds it
// as a registered file, and no descriptor does. Prints "ready" once that is
// so, or "busy"/"unsupported".
#include <arpa/inet.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int listener(const char* port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, 1) != 0) {
        std::puts("busy");
        std::exit(1);
    }
    return s;
}

int unshared = -1;
int copied[2];  // thread -> main: its table is its own now

void* keep(void*) {
    if (::unshare(CLONE_FILES) != 0) {
        std::exit(1);
    }
    char done = 1;
    if (::write(copied[1], &done, 1) != 1) {
        std::exit(1);
    }
    for (;;) {
        ::pause();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    int s = listener(argv[2]);
    if (std::strcmp(argv[1], "unshared") == 0) {
        unshared = s;
        pthread_t thread;
        char done;
        if (::pipe(copied) != 0 || pthread_create(&thread, nullptr, keep, nullptr) != 0 ||
            ::read(copied[0], &done, 1) != 1) {
            return 1;
        }
        ::close(s);
        ::close(copied[0]);
        ::close(copied[1]);
    } else {
        io_uring_params params{};
        int ring = static_cast<int>(::syscall(__NR_io_uring_setup, 4, &params));
        if (ring < 0 ||
            ::syscall(__NR_io_uring_register, ring, IORING_REGISTER_FILES, &s, 1) != 0) {
            std::puts("unsupported");
            return 1;
        }
        ::close(s);
    }
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
        ::pause();
    }
}
