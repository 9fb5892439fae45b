#pragma once

// Windows' service control manager, for the Windows layer only. Every
// exchange runs until a deadline at most and gives way to an interrupt: the
// manager's calls block for as long as it or a service takes to answer.

#include "win32.h"

#include "owners/services.h"

#include <chrono>
#include <string>
#include <vector>

namespace freeport::scm {

using Clock = std::chrono::steady_clock;

// Found: the manager answered (services may be empty). Failed: the detail
// has the system's words. TimedOut: no answer in time. Interrupted.
struct Lookup : Answer {
    std::vector<HostedService> services{};
};

// The running services that process `pid` hosts, in the manager's order.
// `interrupt` is an event that cuts the wait short, or null. Where
// `deadline` is past or near, the manager still has a moment to answer.
Lookup servicesOf(unsigned long pid, Clock::time_point deadline, HANDLE interrupt);

// Asks the manager to stop service `name` and waits until it reports
// STOPPED or `deadline` has come. Its process is never ended: the manager
// and the service decide.
ServiceStop stop(const std::string& name, Clock::time_point deadline, HANDLE interrupt);

}  // namespace freeport::scm
