#pragma once

// Windows' service control manager, for the Windows layer only. Every
// exchange runs until a deadline at most and gives way to an interrupt: the
// manager's calls block for as long as it or a service takes to answer.

#include "win32.h"

#include <chrono>
#include <string>
#include <vector>

namespace freeport::scm {

using Clock = std::chrono::steady_clock;

// A running service as the manager names it.
struct Service {
    std::string name;     // the key `sc stop` takes
    std::string display;  // as the Services console shows it
};

struct Lookup {
    enum class Status { Answered, Failed, Unanswered, Interrupted };
    Status status = Status::Failed;
    std::vector<Service> services;
    std::string detail;  // the system's words, where it failed
};

// The running services that process `pid` hosts, in the manager's order.
// `interrupt` is an event that cuts the wait short, or null.
Lookup servicesOf(unsigned long pid, Clock::time_point deadline, HANDLE interrupt);

struct Stop {
    enum class Status {
        Stopped,      // it reported STOPPED (or had been stopped already)
        Denied,       // not ours to stop: an administrator may
        Dependents,   // running services depend on it: `detail` names them
        Unstoppable,  // it takes no stop request
        Pending,      // still stopping when the wait was over
        Unanswered,   // the manager or the service did not answer within the wait
        Interrupted,  // the interrupt came first
        Failed,       // `detail`: the system's words
    };
    Status status = Status::Failed;
    std::string detail;
};

// Asks the manager to stop service `name` and waits until it reports
// STOPPED. Its process is never ended: the manager and the service decide.
Stop stop(const std::string& name, Clock::time_point deadline, HANDLE interrupt);

}  // namespace freeport::scm
