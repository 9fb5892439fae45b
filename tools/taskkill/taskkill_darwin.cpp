// Ends a process by its ID on macOS, as freeport asks of Windows' taskkill:
// `taskkill /pid N [/t] [/f]` sends SIGKILL with /f, SIGTERM without; /t
// ends the process's descendants too.
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "oserror.h"

#include "darwin/libproc.h"
#include "darwin/rules.h"
#include "linux/taskkill_options.h"

namespace {

// Every process's parent, from libproc.
std::multimap<long, long> childrenByParent() {
    std::multimap<long, long> children;
    std::vector<long> pids;
    try {
        pids = freeport::darwin::listPids();
    } catch (const freeport::OsError&) {
        return children;
    }
    for (long pid : pids) {
        if (auto info = freeport::darwin::processInfo(pid)) {
            children.emplace(info->parent, pid);
        }
    }
    return children;
}

// The process and all its descendants, every one of them found before any is
// ended: a child whose parent has ended is given to another and lost.
std::vector<long> withDescendants(long root) {
    auto children = childrenByParent();
    std::vector<long> all{root};
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto [first, last] = children.equal_range(all[i]);
        for (auto it = first; it != last; ++it) {
            all.push_back(it->second);
        }
    }
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    // freeport does not read our output and may have closed it.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto options = freeport::taskkill::parseOptions(args);
    if (!options) {
        std::fprintf(stderr, "usage: taskkill /pid N [/t] [/f]   (N from 1 to %ld, digits only)\n",
                     freeport::taskkill::kMaxPid);
        return 1;
    }
    // Said rather than tried, as Windows' taskkill refuses the System process.
    if (freeport::darwin::neverSignalled(options->pid)) {
        std::fputs(
            "taskkill: process 1 is launchd, the system's init process, and is never ended\n",
            stderr);
        return 1;
    }
    const char* name = options->force ? "SIGKILL" : "SIGTERM";
    int signal = options->force ? SIGKILL : SIGTERM;
    std::vector<long> pids =
        options->tree ? withDescendants(options->pid) : std::vector<long>{options->pid};
    int status = 0;
    for (long pid : pids) {
        // Descendants come from libproc: the kernel and launchd are skipped.
        if (pid <= 0 || freeport::darwin::neverSignalled(pid)) {
            continue;
        }
        if (::kill(static_cast<pid_t>(pid), signal) == 0) {
            std::printf("taskkill: sent %s to process %ld\n", name, pid);
            continue;
        }
        int error = errno;
        // A descendant that ended meanwhile is no failure.
        if (pid != options->pid && error == ESRCH) {
            continue;
        }
        const char* what = error == ESRCH   ? "no process with PID"
                           : error == EPERM ? "not permitted to end process"
                                            : "cannot end process";
        std::fprintf(stderr, "taskkill: %s %ld\n", what, pid);
        if (status == 0) {
            status = error == ESRCH ? 128 : 1;
        }
    }
    return status;
}
