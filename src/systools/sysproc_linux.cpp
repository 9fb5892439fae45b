#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>

// glibc 2.36 declares pidfd_open without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include "linux/fd.h"
#include "linux/procfs.h"
#include "systools/owner.h"
#include "systools/sysproc.h"

namespace freeport {

// The kernel drops a SIGKILL sent to init, and reports success all the same.
bool isSystemProcess(std::string_view pid) {
    return isSystemOwner(pid, 1, [](unsigned long) { return false; });
}

ProcessInfo inspectProcess(unsigned long pid) {
    ProcessInfo info;
    std::string dir = "/proc/" + std::to_string(pid);
    std::string stat;
    if (readFile((dir + "/stat").c_str(), stat) != 0) {
        return info;
    }
    // A zombie has ended; only its parent has yet to hear of it.
    auto state = statField(stat, 3);
    info.exists = state && *state != "Z" && *state != "X";
    if (auto name = statField(stat, 2)) {
        info.name = std::string(*name);
    }
    std::uint64_t started = 0;
    if (auto field = statField(stat, 22);
        field && std::from_chars(field->data(), field->data() + field->size(), started).ptr ==
                     field->data() + field->size()) {
        info.started = started;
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
    std::vector<long> pids = procPids();
    return {pids.begin(), pids.end()};
}

std::uint64_t processClock() {
    return bootTicks();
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
