#include "findpid.h"

#include "owner.h"
#include "toolrun.h"

namespace freeport {

std::optional<std::string> findPid(const std::string& port) {
    auto number = parsePort(port);
    if (!number) {
        return std::nullopt;
    }
    ToolRun taskinfo("netstat", {"-ano"});
    std::optional<std::string> pid;
    std::string line;
    while (taskinfo.readLine(line)) {
        if ((pid = ownerOf(line, *number))) {
            break;
        }
    }
    // Closed before the wait: a listing with more to say ends on the broken
    // pipe instead of blocking on a full one.
    taskinfo.closeOutput();
    taskinfo.wait();
    return pid;
}

}  // namespace freeport
