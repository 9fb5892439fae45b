#pragma once

#include <string>

namespace freeport {

// Has the system's termination tool end `pid` forcibly, and does not wait for
// it. Throws OsError when the tool cannot be started.
void killPid(const std::string& pid);

// What the termination tool said of one process.
struct Verdict {
    bool done = false;  // it exited with status 0
    std::string error;  // its standard error, one line per line it wrote
};

// Has the termination tool end `pid`, forcibly or by asking, with its child
// processes or without, and waits for its verdict. Throws OsError when the
// tool cannot be started.
Verdict endPid(const std::string& pid, bool force, bool tree);

}  // namespace freeport
