// Ends a process by its ID on macOS, as freeport asks of Windows' taskkill:
// `taskkill /pid N [/t] [/f]` sends SIGKILL with /f, SIGTERM without; /t
// ends the process's descendants too.
#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "oserror.h"

#include "darwin/libproc.h"
#include "darwin/rules.h"
#include "ending.h"

namespace {

// Every process's parent, from libproc.
std::multimap<long, long> childrenByParent() {
    std::multimap<long, long> children;
    std::vector<long> pids;
    try {
        pids = freeport::darwin::listPids();
    } catch (const freeport::OsError&) {
        return children;
    }
    for (long pid : pids) {
        if (auto info = freeport::darwin::processInfo(pid)) {
            children.emplace(info->parent, pid);
        }
    }
    return children;
}

}  // namespace

int main(int argc, char** argv) {
    // The kernel and launchd are never ended, whatever libproc lists.
    return freeport::taskkill::run(
        argc, argv,
        {childrenByParent,
         [](long pid) { return pid <= 0 || freeport::darwin::neverSignalled(pid); },
         "process 1 is launchd, the system's init process, and is never ended"});
}
