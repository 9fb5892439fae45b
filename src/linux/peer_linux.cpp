/*
 * Makes the client socket and reads its peer's uid, with one system call each.
 */
#include <sys/socket.h>

#include "linux/peer.h"

namespace freeport {

int openUnixStream() {
    // Flags set at creation leave no moment for a concurrent exec to inherit the descriptor.
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

std::optional<unsigned long> peerUid(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
        return std::nullopt;
    }
    return cred.uid;
}

}  // namespace freeport
