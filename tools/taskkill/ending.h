#pragma once

// What both taskkill tools share: the options, the tree of descendants and
// the signals. Each tool says where the processes' parents come from and
// which processes are never ended.

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string_view>
#include <vector>

#include "linux/taskkill_options.h"

namespace freeport::taskkill {

struct Platform {
    std::multimap<long, long> (*childrenByParent)();  // every process's, by its parent
    bool (*spared)(long pid);                         // never ended: init and the like
    const char* sparedWords;                          // why the PID asked for is not ended
};

// The process and all its descendants, every one of them found before any is
// ended: a child whose parent has ended is given to another and lost.
inline std::vector<long> withDescendants(long root, const std::multimap<long, long>& children) {
    std::vector<long> all{root};
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto [first, last] = children.equal_range(all[i]);
        for (auto it = first; it != last; ++it) {
            all.push_back(it->second);
        }
    }
    return all;
}

inline int run(int argc, char** argv, const Platform& platform) {
    // freeport does not read our output and may have closed it.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto options = parseOptions(args);
    if (!options) {
        std::fprintf(stderr, "usage: taskkill /pid N [/t] [/f]   (N from 1 to %ld, digits only)\n",
                     kMaxPid);
        return 1;
    }
    // Said rather than tried, as Windows' taskkill refuses the System process.
    if (platform.spared(options->pid)) {
        std::fprintf(stderr, "taskkill: %s\n", platform.sparedWords);
        return 1;
    }
    const char* name = options->force ? "SIGKILL" : "SIGTERM";
    int signal = options->force ? SIGKILL : SIGTERM;
    std::vector<long> pids = options->tree
                                 ? withDescendants(options->pid, platform.childrenByParent())
                                 : std::vector<long>{options->pid};
    int status = 0;
    for (long pid : pids) {
        if (platform.spared(pid)) {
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

}  // namespace freeport::taskkill
