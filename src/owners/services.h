#pragma once

#include <string>
#include <string_view>

#include "answer.h"

namespace freeport {

// Whether the owner `pid` hosts more than one running service (Windows: a
// shared svchost.exe), so that ending it would stop every one of them. False
// where the service manager cannot tell, and on Linux.
bool isSharedServiceHost(std::string_view pid);

// A running Windows service, as its manager names it.
struct HostedService {
    std::string name;         // the key `sc stop` takes
    std::string displayName;  // as the Services console shows it
};

// What came of asking the service control manager to stop a service:
// Found once it reported STOPPED (or had been stopped already); Denied, not
// ours to stop (an administrator may); Refused, it takes no stop request, or
// running services depend on it; TimedOut, not stopped when the wait was
// over; Interrupted, the interrupt came first; Failed, the detail has the
// system's words.
struct ServiceStop : Answer {
    bool dependents = false;  // Refused: running services depend on it, the detail names them
    bool taken = false;       // TimedOut: the request was taken, and it was still stopping
};

}  // namespace freeport
