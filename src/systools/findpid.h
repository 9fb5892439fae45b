#pragma once

#include <optional>
#include <string>
#include <vector>

#include "owners/owner.h"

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

}  // namespace freeport
