/*
 * Tells what a process is, when it started and when it has ended, from /proc and a pidfd. Start
 * times and the clock are both on the scale of ticks since boot, so they compare directly.
 */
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
#include "owners/owner.h"
#include "owners/sysproc.h"

namespace freeport {

// Linux has one: init.
SystemFacts systemFacts(unsigned long pid) {
    SystemFacts facts;
    facts.first = pid == kInitPid;
    return facts;
}

bool isSystemProcess(std::string_view pid) {
    return isSystemOwner(pid, kInitPid,
                         [](unsigned long number) { return isSystemProcess(systemFacts(number)); });
}

std::uint64_t processClock() {
    return bootTicks();
}

ProcessStart processStart(unsigned long pid) {
    ProcessStart start;
    std::string stat;
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int error = readFile(path.c_str(), stat);
    if (error != 0) {
        // ENOENT means there is no such directory in /proc, ESRCH that the process went while
        // being read: both leave the default, Gone.
        if (error != ENOENT && error != ESRCH) {
            start.state = ProcessStart::State::Unreadable;
        }
        return start;
    }
    auto parsed = parseStat(stat);
    if (!parsed) {
        start.state = ProcessStart::State::Unreadable;
    } else if (parsed->state != 'Z' && parsed->state != 'X') {
        // Zombies (Z) and dead processes (X) do not get here and stay Gone.
        start.state = ProcessStart::State::Running;
        start.started = parsed->started;
    }
    return start;
}

bool awaitExit(unsigned long pid, std::chrono::milliseconds limit) {
    using namespace std::chrono;
    // The descriptor stays with this one process, even if its PID is reused during the wait.
    Fd handle(::pidfd_open(static_cast<pid_t>(pid), 0));
    if (handle.get() < 0) {
        return false;
    }
    auto deadline = steady_clock::now() + limit;
    pollfd ended{handle.get(), POLLIN, 0};
    for (;;) {
        auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        // The cast drops the fraction, so one is added to keep poll from waking early: 2.7 ms left
        // becomes 2, and poll waits 3. True also comes back when the limit ran out.
        if (left <= 0 || ::poll(&ended, 1, static_cast<int>(left + 1)) >= 0 || errno != EINTR) {
            return true;
        }
    }
}

}  // namespace freeport
