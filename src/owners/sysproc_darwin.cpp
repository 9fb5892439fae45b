/*
 * Tells what a process is, when it started and when it has ended, from the process information in
 * darwin/libproc.h and from a kqueue. Times count microseconds since 1970, so that a start time
 * can be compared with the moment a listing began. Nothing is kept between calls, and each one
 * asks the system afresh.
 */
#include <sys/event.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "darwin/libproc.h"
#include "darwin/rules.h"
#include "linux/fd.h"
#include "owners/owner.h"
#include "owners/sysproc.h"

namespace freeport {

// The kernel, launchd and Apple's own executables.
SystemFacts systemFacts(unsigned long pid) {
    SystemFacts facts;
    long id = static_cast<long>(pid);
    facts.first = darwin::neverSignalled(id);
    if (!facts.first) {
        auto path = darwin::executablePath(id);
        auto info = darwin::processInfo(id);
        // Path and uid go in together or not at all: where either cannot be read, apple stays
        // empty.
        if (path && info) {
            facts.apple = SystemFacts::Executable{*path, info->uid};
        }
    }
    return facts;
}

bool isSystemProcess(std::string_view pid) {
    // The lambda passes a SystemFacts, so its call picks the overload for facts and does not come
    // back here.
    return isSystemOwner(pid, 1,
                         [](unsigned long number) { return isSystemProcess(systemFacts(number)); });
}

std::uint64_t processClock() {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    // 5 s and 250 us give 5000250.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(now.tv_usec);
}

ProcessStart processStart(unsigned long pid) {
    ProcessStart start;
    int error = 0;
    auto info = darwin::processInfo(static_cast<long>(pid), &error);
    if (!info) {
        // ESRCH leaves the default, Gone; after any other error the process may still be there.
        if (error != ESRCH) {
            start.state = ProcessStart::State::Unreadable;
        }
        return start;
    }
    // A zombie has ended and only awaits its parent, so it stays Gone.
    if (!info->zombie) {
        start.state = ProcessStart::State::Running;
        start.started = info->started;
    }
    return start;
}

bool awaitExit(unsigned long pid, std::chrono::milliseconds limit) {
    Fd queue(::kqueue());
    struct kevent exit {};
    EV_SET(&exit, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0,
           nullptr);
    // Registering fails for a PID that no process has, which gives the false of "gone already".
    if (queue.get() < 0 || ::kevent(queue.get(), &exit, 1, nullptr, 0, nullptr) != 0) {
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return true;
        }
        timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                         static_cast<long>(left.count() % 1000000000)};
        struct kevent got {};
        // An exit, a timeout and a lasting error all end the wait; only a signal's EINTR goes
        // round again, with the time left worked out anew.
        if (::kevent(queue.get(), nullptr, 0, &got, 1, &timeout) >= 0 || errno != EINTR) {
            return true;
        }
    }
}

}  // namespace freeport
