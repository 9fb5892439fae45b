// Ends a process by its ID, as freeport asks of Windows' taskkill:
// `taskkill /pid N /f` sends SIGKILL, without /f SIGTERM.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "options.h"

int main(int argc, char** argv) {
    // freeport does not read our output and may have closed it.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto options = taskkill::parseOptions(args);
    if (!options) {
        std::fprintf(stderr, "usage: taskkill /pid N [/f]   (N from 1 to %ld, digits only)\n",
                     taskkill::kMaxPid);
        return 1;
    }
    // The kernel drops a SIGKILL to init and reports success: say so instead,
    // as Windows' taskkill refuses the System process.
    if (options->pid == 1) {
        std::fputs("taskkill: process 1 is the system's init process and is never ended\n", stderr);
        return 1;
    }
    const char* signal = options->force ? "SIGKILL" : "SIGTERM";
    if (::kill(static_cast<pid_t>(options->pid), options->force ? SIGKILL : SIGTERM) == 0) {
        std::printf("taskkill: sent %s to process %ld\n", signal, options->pid);
        return 0;
    }
    int error = errno;
    const char* what = error == ESRCH   ? "no process with PID"
                       : error == EPERM ? "not permitted to end process"
                                        : "cannot end process";
    std::fprintf(stderr, "taskkill: %s %ld\n", what, options->pid);
    return error == ESRCH ? 128 : 1;
}
