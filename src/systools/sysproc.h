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

// Now, on the scale of the system's process start times.
std::uint64_t processClock();

// Waits until process `pid` has ended, `limit` at most; false where it could
// not wait for it (gone already; on Linux before 5.3, no way to). It only
// waits: a PID that has meanwhile gone to another process costs time, nothing
// else.
bool awaitExit(unsigned long pid, std::chrono::milliseconds limit);

}  // namespace freeport
