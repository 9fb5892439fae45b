// The yardstick: everything freeing a port must do on Linux, in one process
// and nothing more. Reads the socket table and the descriptors the same way
// as the listing tool and sends the owner of the first socket on the port
// SIGKILL. No listing text, no second process, no pipe.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>

#include "linux/holders.h"
#include "linux/procfs.h"

int main(int argc, char** argv) {
    unsigned port = 0;
    if (argc != 2 ||
        std::from_chars(argv[1], argv[1] + std::strlen(argv[1]), port).ec != std::errc()) {
        std::fputs("usage: freeport_floor PORT\n", stderr);
        return 2;
    }
    auto [sockets, owners] = freeport::kernel::readListing();
    for (const freeport::kernel::Socket& s : sockets) {
        auto owner = s.local.port == port ? owners.find(s.inode) : owners.end();
        // Hidden owners are negative, and kill() of a negative PID reaches a
        // whole group, or every process; init is never ended.
        if (owner != owners.end() && owner->second > freeport::kInitPid) {
            return ::kill(static_cast<pid_t>(owner->second), SIGKILL) == 0 ? 0 : 1;
        }
    }
    return 1;
}
