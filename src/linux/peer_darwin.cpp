#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "linux/fd.h"
#include "linux/peer.h"

namespace freeport {

// macOS's socket() takes no flags. Until they are set a spawn could take
// the descriptor along, but ours give a child only what they name
// (POSIX_SPAWN_CLOEXEC_DEFAULT).
int openUnixStream() {
    Fd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (s.get() < 0) {
        return -1;
    }
    int flags = ::fcntl(s.get(), F_GETFL);
    if (::fcntl(s.get(), F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
        ::fcntl(s.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        int error = errno;
        s.reset();
        errno = error;
        return -1;
    }
    return s.release();
}

// getpeereid: the effective uid of whoever listened, as the kernel recorded
// it at connect (LOCAL_PEERCRED's, in the form BSD shares).
std::optional<unsigned long> peerUid(int fd) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(fd, &uid, &gid) != 0) {
        return std::nullopt;
    }
    return uid;
}

}  // namespace freeport
