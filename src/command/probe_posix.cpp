#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "command/probe.h"
#include "command/system.h"
#include "linux/fd.h"

namespace freeport {

Probe probePort(unsigned port, Protocol protocol) {
    bool denied = false;
    for (int family : {AF_INET, AF_INET6}) {
        Fd s(probe::openSocket(family, protocol == Protocol::Tcp ? SOCK_STREAM : SOCK_DGRAM));
        if (s.get() < 0) {
            if (errno == EAFNOSUPPORT) {
                continue;  // no IPv6 here: nothing of it can hold the port
            }
            return Probe::Unknown;
        }
        // As servers bind: a connection in TIME_WAIT holds nothing.
        int reuse = 1;
        if (protocol == Protocol::Tcp) {
            ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        }
        if (probe::bindWildcard(s.get(), family, port) == 0) {
            continue;
        }
        if (errno == EADDRINUSE) {
            return Probe::InUse;
        }
        if (errno != EACCES) {
            return Probe::Unknown;
        }
        denied = true;
    }
    if (!denied) {
        return Probe::Free;
    }
    // Below the unprivileged ports, a user without the right to bind
    // them learns nothing of whether they are in use; refused to root, a
    // port is kept from use by a security module or the like.
    return ::geteuid() != 0 && port < probe::unprivilegedStart() ? Probe::Unknown : Probe::Reserved;
}

}  // namespace freeport
