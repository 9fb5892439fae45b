// The connection listing that freeport's dialogue reads on macOS: `netstat
// -ano` in the layout of the Windows tool, with the owning process of every
// socket, from one pass over every process's descriptors.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <map>

#include "darwin/libproc.h"
#include "darwin/rules.h"
#include "linux/fd.h"
#include "linux/listing.h"
#include "oserror.h"
#include "output.h"

using freeport::netstat::knownOptions;

int main(int argc, char** argv) {
    if (!knownOptions(argc, argv)) {
        std::fputs("usage: netstat -ano\n", stderr);
        return 1;
    }
    // A closed pipe shows up as EPIPE from write, not as a fatal signal.
    ::signal(SIGPIPE, SIG_IGN);

    freeport::darwin::Scan scan;
    try {
        scan = freeport::darwin::scanSockets([](freeport::Protocol, unsigned) { return true; });
    } catch (const freeport::OsError& error) {
        // A listing that may lack sockets or owners must not pass for a
        // whole one.
        std::fprintf(stderr, "netstat: cannot read the process table: %s\n",
                     std::strerror(static_cast<int>(error.code())));
        return 1;
    }
    // The lowest PID of each socket's holders names it, the one that usually
    // made it, but launchd only where nobody else holds it: launchd is never
    // ended, and the others may be.
    std::map<std::uint64_t, long> owners;
    for (auto [handle, pid] : scan.holders) {
        auto [at, added] = owners.try_emplace(handle, pid);
        long& named = at->second;
        bool launchd = freeport::darwin::neverSignalled(pid);
        if (!added &&
            ((freeport::darwin::neverSignalled(named) && !launchd) || (!launchd && pid < named))) {
            named = pid;
        }
    }
    const auto& sockets = scan.sockets;

    freeport::netstat::writeListing(sockets, owners);
    return 0;
}
