#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>

// glibc 2.36 declares pidfd_open without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include "fd_posix.h"
#include "owner.h"
#include "sysproc.h"

namespace freeport {

namespace {

// A small file of /proc, whole; nothing when it cannot be read.
std::optional<std::string> readProcFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    ssize_t got;
    while ((got = readSome(fd.get(), buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(got));
    }
    return got < 0 ? std::nullopt : std::optional(text);
}

}  // namespace

// The kernel drops a SIGKILL sent to init, and reports success all the same.
bool isSystemProcess(std::string_view pid) {
    return isSystemOwner(pid, 1, [](unsigned long) { return false; });
}

ProcessInfo inspectProcess(unsigned long pid) {
    ProcessInfo info;
    std::string dir = "/proc/" + std::to_string(pid);
    auto stat = readProcFile(dir + "/stat");
    if (!stat) {
        return info;
    }
    // "pid (comm) state ppid ...": the name may hold anything, so the fields
    // are counted from the last parenthesis; the start time is the 22nd.
    std::size_t close = stat->rfind(')');
    std::size_t open = stat->find('(');
    // A zombie has ended; only its parent has yet to hear of it.
    char state = close + 2 < stat->size() ? (*stat)[close + 2] : '?';
    info.exists = state != 'Z' && state != 'X';
    if (close != std::string::npos && open < close) {
        info.name = stat->substr(open + 1, close - open - 1);
        std::size_t pos = close + 1;  // the blank before field 3
        for (int field = 3; field < 22 && pos != std::string::npos; ++field) {
            pos = stat->find(' ', pos + 1);
        }
        std::uint64_t started;
        if (pos != std::string::npos &&
            std::from_chars(stat->data() + pos + 1, stat->data() + stat->size(), started).ec ==
                std::errc()) {
            info.started = started;
        }
    }
    // The executable's own name is longer than the 15 bytes the kernel keeps.
    char exe[PATH_MAX];
    ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof exe);
    if (n > 0) {
        std::string_view path(exe, static_cast<std::size_t>(n));
        if (path.ends_with(" (deleted)")) {
            path.remove_suffix(10);
        }
        info.name = std::string(path.substr(path.rfind('/') + 1));
    }
    return info;
}

std::vector<unsigned long> processIds() {
    std::vector<unsigned long> pids;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    while (dirent* entry = proc ? ::readdir(proc.get()) : nullptr) {
        std::string_view name = entry->d_name;
        unsigned long pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr ==
            name.data() + name.size()) {
            pids.push_back(pid);
        }
    }
    return pids;
}

// Start times in /proc are clock ticks since boot.
std::uint64_t processClock() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    return static_cast<std::uint64_t>(now.tv_sec) * ticks +
           static_cast<std::uint64_t>(now.tv_nsec) * ticks / 1000000000u;
}

unsigned long ownPid() {
    return static_cast<unsigned long>(::getpid());
}

std::optional<unsigned long> parentPid() {
    return static_cast<unsigned long>(::getppid());
}

bool awaitExit(unsigned long pid, std::chrono::milliseconds limit) {
    using namespace std::chrono;
    Fd handle(::pidfd_open(static_cast<pid_t>(pid), 0));
    if (handle.get() < 0) {
        return false;
    }
    auto deadline = steady_clock::now() + limit;
    pollfd ended{handle.get(), POLLIN, 0};
    for (;;) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        if (left <= 0 || ::poll(&ended, 1, static_cast<int>(left + 1)) >= 0 || errno != EINTR) {
            return true;
        }
    }
}

}  // namespace freeport
