#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "owners/owner.h"

namespace freeport {

// What this system tells of process `pid` that says whether it is one of its
// own (owners/owner.h's isSystemProcess decides).
SystemFacts systemFacts(unsigned long pid);

// Whether the owner `pid` is a process that the system cannot do without
// (Windows: System and the critical processes, whose end stops Windows with
// a blue screen; Linux: init). These are never ended.
bool isSystemProcess(std::string_view pid);

// Now, on the scale of the system's process start times.
std::uint64_t processClock();

// What can be told of process `pid` now.
struct ProcessStart {
    enum class State { Gone, Unreadable, Running };
    State state = State::Gone;
    std::uint64_t started = 0;  // on processClock()'s scale, when Running
};
ProcessStart processStart(unsigned long pid);

// What the PID that a listing begun at `listedAt` named stands for now:
// still the process listed, or none (the tool then finds nothing to end);
// a process started since, which is not the owner; or one we cannot tell.
enum class ListedOwner { Listed, Newer, Unknown };
inline ListedOwner listedOwner(const ProcessStart& now, std::uint64_t listedAt) {
    switch (now.state) {
        case ProcessStart::State::Gone:
            return ListedOwner::Listed;
        case ProcessStart::State::Unreadable:
            return ListedOwner::Unknown;
        case ProcessStart::State::Running:
            break;
    }
    return now.started > listedAt ? ListedOwner::Newer : ListedOwner::Listed;
}

// Waits until process `pid` has ended, `limit` at most; false where it could
// not wait for it (gone already; on Linux before 5.3, no way to). It only
// waits: a PID that has meanwhile gone to another process costs time, nothing
// else.
bool awaitExit(unsigned long pid, std::chrono::milliseconds limit);

}  // namespace freeport
