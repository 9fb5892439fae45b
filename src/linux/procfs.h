#pragma once

// Shared by the POSIX layer and the Linux tools.

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux/fd.h"

namespace freeport {

// init, the first process of its PID namespace: never ended, by freeport or
// its tools. The kernel drops a SIGKILL sent to it and reports success all
// the same, and were it to end, every process of its namespace would go too.
inline constexpr long kInitPid = 1;

// The rest of what `fd` reads into `text` (the files of /proc have no size
// to ask for): 0, or the errno value of the failure.
inline int readAll(int fd, std::string& text) {
    char buf[16384];
    ssize_t got;
    while ((got = readSome(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(got));
    }
    return got < 0 ? errno : 0;
}

// The whole of a file into `text`: 0, or the errno value of the failure.
inline int readFile(const char* path, std::string& text) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return errno;
    }
    return readAll(fd.get(), text);
}

// The PID of every process that /proc shows now.
inline std::vector<long> procPids() {
    std::vector<long> pids;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    while (dirent* entry = proc ? ::readdir(proc.get()) : nullptr) {
        std::string_view name = entry->d_name;
        long pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr ==
            name.data() + name.size()) {
            pids.push_back(pid);
        }
    }
    return pids;
}

// The PIDs of the children of process `pid` that have not been reaped,
// from each of its threads' children file under `proc` (/proc's descriptor):
// a child belongs to the thread that started it. None where a thread there
// has no such file (a kernel built without CONFIG_PROC_CHILDREN) or it is
// not ours to read; empty where the process has gone.
inline std::optional<std::vector<long>> childPids(int proc, long pid) {
    std::vector<long> children;
    std::string tasks = std::to_string(pid) + "/task";
    Fd folder(::openat(proc, tasks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        if (errno == ENOENT || errno == ESRCH) {
            return children;
        }
        return std::nullopt;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> threads(::fdopendir(folder.get()), ::closedir);
    if (!threads) {
        return std::nullopt;
    }
    int threadsFd = folder.release();
    while (dirent* entry = ::readdir(threads.get())) {
        std::string_view tid = entry->d_name;
        if (tid.empty() || tid.find_first_not_of("0123456789") != tid.npos) {
            continue;
        }
        std::string file = std::string(tid) + "/children";
        Fd listed(::openat(threadsFd, file.c_str(), O_RDONLY | O_CLOEXEC));
        if (listed.get() < 0) {
            // A thread that has exited meanwhile lists nothing; one that is
            // still there without the file is a kernel that keeps none.
            if (errno == ENOENT && ::faccessat(threadsFd, std::string(tid).c_str(), F_OK, 0) != 0) {
                continue;
            }
            return std::nullopt;
        }
        std::string text;
        if (int error = readAll(listed.get(), text)) {
            if (error == ESRCH) {
                continue;
            }
            return std::nullopt;
        }
        const char* at = text.data();
        const char* end = text.data() + text.size();
        while (at < end) {
            long child = 0;
            auto [next, ec] = std::from_chars(at, end, child);
            if (ec == std::errc()) {
                children.push_back(child);
                at = next;
            } else {
                ++at;
            }
        }
    }
    std::sort(children.begin(), children.end());
    children.erase(std::unique(children.begin(), children.end()), children.end());
    return children;
}

// Field `number` of a /proc/PID/stat line, counted from 1 as proc(5) counts.
// The second, the name, stands in parentheses and may hold anything, blanks
// and parentheses too: the fields after it are counted from the last ')'.
inline std::optional<std::string_view> statField(std::string_view stat, int number) {
    std::size_t open = stat.find('(');
    std::size_t close = stat.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    if (number == 2) {
        return stat.substr(open + 1, close - open - 1);
    }
    if (number < 3) {
        return stat.substr(0, stat.find(' '));
    }
    std::size_t start = close + 2;  // past ") "
    for (int field = 3; field < number && start <= stat.size(); ++field) {
        std::size_t blank = stat.find(' ', start);
        start = blank == std::string_view::npos ? stat.size() + 1 : blank + 1;
    }
    if (start >= stat.size()) {
        return std::nullopt;
    }
    std::string_view rest = stat.substr(start);
    return rest.substr(0, rest.find_first_of(" \n"));
}

// What a /proc/PID/stat line tells of its process.
struct ProcStat {
    char state = 0;  // R, S, D, Z (zombie), X (dead)...
    unsigned long parent = 0;
    std::uint64_t started = 0;  // clock ticks since boot
    std::string_view name;      // the kernel's short name (comm), into the line
    unsigned long threads = 1;  // the thread group's threads not yet gone

    // Whether the process runs. A main thread that has exited shows as a
    // zombie while the group's other threads live on and hold what it
    // opened: the process has not ended until they have.
    bool running() const { return (state != 'Z' || threads > 1) && state != 'X'; }
};

inline std::optional<ProcStat> parseStat(std::string_view stat) {
    auto number = [&](int field, auto& value) {
        auto text = statField(stat, field);
        return text && !text->empty() &&
               std::from_chars(text->data(), text->data() + text->size(), value).ptr ==
                   text->data() + text->size();
    };
    ProcStat parsed;
    auto state = statField(stat, 3);
    auto name = statField(stat, 2);
    if (!state || state->size() != 1 || !name || !number(4, parsed.parent) ||
        !number(22, parsed.started)) {
        return std::nullopt;
    }
    parsed.state = state->front();
    parsed.name = *name;
    if (!number(20, parsed.threads)) {
        parsed.threads = 1;
    }
    return parsed;
}

// Whether the stat line is of a process that started at `started` and has
// not ended: a PID with another start time has gone to another process.
inline bool runningSince(std::string_view stat, std::uint64_t started) {
    auto parsed = parseStat(stat);
    return parsed && parsed->started == started && parsed->running();
}

// The socket inodes that an io_uring instance holds as registered files:
// its fdinfo lists them after "UserFiles:", one "N: socket:[INODE]" a line.
inline void ringFiles(std::string_view info, std::vector<std::uint64_t>& inodes) {
    std::size_t at = info.find("\nUserFiles:");
    if (at == std::string_view::npos) {
        return;
    }
    info.remove_prefix(at + 1);
    info.remove_prefix(std::min(info.size(), info.find('\n') + 1));
    constexpr std::string_view kSocket = "socket:[";
    while (!info.empty() && (info.front() == ' ' || info.front() == '\t')) {
        std::string_view line = info.substr(0, info.find('\n'));
        info.remove_prefix(std::min(info.size(), line.size() + 1));
        std::size_t open = line.find(kSocket);
        std::uint64_t inode = 0;
        if (open != std::string_view::npos &&
            std::from_chars(line.data() + open + kSocket.size(), line.data() + line.size(), inode)
                    .ec == std::errc()) {
            inodes.push_back(inode);
        }
    }
}

// Now, in the clock ticks since boot of a process's start time.
inline std::uint64_t bootTicks() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    return static_cast<std::uint64_t>(now.tv_sec) * ticks +
           static_cast<std::uint64_t>(now.tv_nsec) * ticks / 1000000000u;
}

}  // namespace freeport
