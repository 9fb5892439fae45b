#pragma once

#include <optional>
#include <string>
#include <vector>

#include "systools/owner.h"

namespace freeport {

// What the system's connection listing says of a port.
struct Found {
    std::optional<std::string> pid;  // the owner to end
    bool hidden = false;             // none to end, but one the listing could not see
    bool failed = false;             // none, and the listing tool did not end well
};

// The process that owns `port`, as the system's connection listing names it.
// Throws OsError when the listing tool cannot be started.
Found findPid(const std::string& port);

// A socket of one of the ports asked about, and the process that holds it.
struct Holding {
    unsigned port = 0;
    std::string protocol;  // "TCP" or "UDP"
    std::string local;     // the local address with its port, as listed
    std::string pid;       // kHiddenOwner where the listing could not see it
};

struct Holdings {
    std::vector<Holding> sockets;  // in the listing's order; ownerless ones left out
    bool failed = false;           // the listing tool did not end well
};

// Every owned socket of `ports` in one run of the connection listing. Throws
// OsError when the listing tool cannot be started.
Holdings listHoldings(const PortSet& ports);

}  // namespace freeport
