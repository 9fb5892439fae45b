#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace freeport {

// Whether the owner `pid` is a process that the system cannot do without
// (Windows: System and the critical processes, whose end stops Windows with
// a blue screen; Linux: init). These are never ended.
bool isSystemProcess(std::string_view pid);

// What can be seen of a process.
struct ProcessInfo {
    bool exists = false;
    std::optional<std::string> name;       // its executable's file name
    std::optional<std::uint64_t> started;  // on processClock()'s scale
};

ProcessInfo inspectProcess(unsigned long pid);

// Every process there is now.
std::vector<unsigned long> processIds();

// Now, on the scale of ProcessInfo::started.
std::uint64_t processClock();

unsigned long ownPid();
// Nothing where it cannot be told.
std::optional<unsigned long> parentPid();

// Waits until process `pid` has ended, `limit` at most; false where it could
// not wait for it (gone already; on Linux before 5.3, no way to). It only
// waits: a PID that has meanwhile gone to another process costs time, nothing
// else.
bool awaitExit(unsigned long pid, std::chrono::milliseconds limit);

}  // namespace freeport
