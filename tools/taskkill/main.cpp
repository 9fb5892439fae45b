// Ends a process by its ID, as freeport asks of Windows' taskkill:
// `taskkill /pid N /f` sends SIGKILL, without /f SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "options.h"

namespace {

// The kernel hands out PIDs below pid_max.
long maxPid() {
    long limit = 0;
    if (std::FILE* file = std::fopen("/proc/sys/kernel/pid_max", "re")) {
        if (std::fscanf(file, "%ld", &limit) != 1) {
            limit = 0;
        }
        std::fclose(file);
    }
    return limit > 1 ? limit - 1 : 4194303;  // else the largest the kernel allows
}

// freeport does not read our standard output and has closed it: a failed
// write is no failure of ours.
void say(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    long largest = maxPid();
    auto options = taskkill::parseOptions(args, largest);
    if (!options) {
        say(stderr, "usage: taskkill /pid N [/f]   (N from 1 to " + std::to_string(largest) +
                        ", digits only)\n");
        return 1;
    }
    // The signal goes first: whatever happens to our output afterwards, the
    // process has been asked to end.
    const char* how = options->force ? "SIGKILL" : "SIGTERM";
    if (::kill(static_cast<pid_t>(options->pid), options->force ? SIGKILL : SIGTERM) != 0) {
        int error = errno;
        std::string pid = std::to_string(options->pid);
        if (error == ESRCH) {
            say(stderr, "taskkill: no process with PID " + pid + "\n");
            return 128;
        }
        if (error == EPERM) {
            say(stderr, "taskkill: not permitted to end process " + pid + "\n");
            return 1;
        }
        say(stderr, "taskkill: cannot end process " + pid + "\n");
        return 1;
    }
    say(stdout, "taskkill: sent " + std::string(how) + " to process " +
                    std::to_string(options->pid) + "\n");
    return 0;
}
