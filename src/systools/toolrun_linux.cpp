// The tool run's Linux side: its own path from /proc, pipe2, and
// posix_spawn's closefrom.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "systools/spawn_posix.h"

namespace freeport {

std::string ownPath() {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n < 0) {
        throwErrno(errno);
    }
    return std::string(self, static_cast<std::size_t>(n));
}

void closeOnExecPipe(int ends[2]) {
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throwErrno(errno);
    }
}

short standardStreamsOnly(posix_spawn_file_actions_t* actions, bool /*stderrOurs*/) {
    if (int rc = posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1)) {
        throwErrno(rc);
    }
    return 0;
}

}  // namespace freeport
