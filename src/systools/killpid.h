#pragma once

#include <string>

namespace freeport {

// Has the system's termination tool end `pid` forcibly, and does not wait for
// it. Throws OsError when the tool cannot be started.
void killPid(const std::string& pid);

}  // namespace freeport
