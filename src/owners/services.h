#pragma once

#include <string>
#include <string_view>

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

// What came of asking the service control manager to stop a service.
struct ServiceStop {
    enum class Status {
        Stopped,      // it reported STOPPED (or had been stopped already)
        Denied,       // not ours to stop: an administrator may
        Dependents,   // running services depend on it: `detail` names them too
        Unstoppable,  // it takes no stop request
        Pending,      // still stopping when the wait was over
        Unanswered,   // the manager or the service's handler did not answer in time
        Interrupted,  // the interrupt came first
        Failed,       // `detail`: the system's words
    };
    Status status = Status::Failed;
    std::string detail;  // the system's words
};

}  // namespace freeport
