#include "systools/findpid.h"

#include "owners/owner.h"
#include "systools/toolrun.h"

namespace freeport {

namespace {

// How long a listing tool that has said what we need may take to end before
// it is ended: one that hangs must not hold the run.
constexpr std::chrono::seconds kListingEnd{2};

// Runs the listing tool and hands its lines to take() until take() says it
// has what it needs; then whether the tool ended well.
template <class Take>
bool readListing(Take&& take) {
    ToolRun taskinfo("netstat", {"-ano"});
    std::string line;
    while (taskinfo.readLine(line) && !take(line)) {
    }
    // Closed before the wait: a listing with more to say ends on the broken
    // pipe instead of blocking on a full one.
    taskinfo.closeOutput();
    return taskinfo.wait(kListingEnd) == 0ul;
}

}  // namespace

Found findPid(const std::string& port) {
    Found found;
    auto number = parsePort(port);
    if (!number) {
        return found;
    }
    OwnerChoice choice(*number);
    bool endedWell = readListing([&choice](const std::string& line) { return choice.take(line); });
    found.pid = choice.pid();
    // An owner found counts whatever the tool does after it; "nobody" counts
    // only from a listing that went well to its end.
    if (!found.pid) {
        found.failed = !endedWell;
        found.hidden = !found.failed && choice.hidden();
    }
    return found;
}

}  // namespace freeport
