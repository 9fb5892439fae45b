// The tool run's macOS side: its own path from libproc, a pipe whose ends
// are marked after, and Apple's POSIX_SPAWN_CLOEXEC_DEFAULT.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "darwin/libproc.h"
#include "systools/spawn_posix.h"

namespace freeport {

std::string ownPath() {
    auto self = darwin::executablePath(::getpid());
    if (!self) {
        throwErrno(errno);
    }
    return *self;
}

// macOS has no pipe2: the flag comes after, and POSIX_SPAWN_CLOEXEC_DEFAULT
// keeps our other tools from the ends meanwhile.
void closeOnExecPipe(int ends[2]) {
    if (::pipe(ends) != 0) {
        throwErrno(errno);
    }
    if (::fcntl(ends[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0) {
        int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        throwErrno(error);
    }
}

// POSIX_SPAWN_CLOEXEC_DEFAULT closes every descriptor the actions do not
// make or name.
short standardStreamsOnly(posix_spawn_file_actions_t* actions, bool stderrOurs) {
    if (int rc = posix_spawn_file_actions_addinherit_np(actions, STDIN_FILENO)) {
        throwErrno(rc);
    }
    if (stderrOurs) {
        if (int rc = posix_spawn_file_actions_addinherit_np(actions, STDERR_FILENO)) {
            throwErrno(rc);
        }
    }
    return POSIX_SPAWN_CLOEXEC_DEFAULT;
}

}  // namespace freeport
