#include "findpid.h"

#include "owner.h"
#include "toolrun.h"

namespace freeport {

namespace {

// How long a listing tool that has said what we need may take to end before
// it is ended: one that hangs must not hold the run.
constexpr std::chrono::seconds kListingEnd{2};

}  // namespace

Found findPid(const std::string& port) {
    Found found;
    auto number = parsePort(port);
    if (!number) {
        return found;
    }
    ToolRun taskinfo("netstat", {"-ano"});
    OwnerChoice choice(*number);
    std::string line;
    while (taskinfo.readLine(line)) {
        if (choice.take(line)) {
            break;
        }
    }
    // Closed before the wait: a listing with more to say ends on the broken
    // pipe instead of blocking on a full one.
    taskinfo.closeOutput();
    auto status = taskinfo.wait(kListingEnd);
    found.pid = choice.pid();
    // An owner found counts whatever the tool does after it; "nobody" counts
    // only from a listing that went well to its end.
    if (!found.pid) {
        found.failed = status != 0ul;
        found.hidden = !found.failed && choice.hidden();
    }
    return found;
}

Holdings listHoldings(const PortSet& ports) {
    Holdings holdings;
    ToolRun taskinfo("netstat", {"-ano"});
    std::string line;
    while (taskinfo.readLine(line)) {
        auto socket = parseSocketLine(line, ports);
        if (socket && socket->owned()) {
            holdings.sockets.push_back({socket->port, std::string(socket->protocol),
                                        std::string(socket->local), std::string(socket->owner)});
        }
    }
    taskinfo.closeOutput();
    holdings.failed = taskinfo.wait(kListingEnd) != 0ul;
    return holdings;
}

}  // namespace freeport
