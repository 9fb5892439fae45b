// The connection listing that freeport reads on Linux: `netstat -ano` in the
// layout of the Windows tool, with the owning process of every socket.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "linux/fd.h"
#include "linux/holders.h"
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

    if (!freeport::kernel::ownProc()) {
        std::fputs("netstat: /proc belongs to another PID namespace; its PIDs are not ours\n",
                   stderr);
        return 1;
    }

    freeport::kernel::Listing listing;
    try {
        listing = freeport::kernel::readListing();
    } catch (const freeport::OsError& error) {
        // A listing that may lack sockets or owners must not pass for a
        // whole one.
        std::fprintf(stderr, "netstat: cannot read every socket and owner: %s\n",
                     std::strerror(static_cast<int>(error.code())));
        return 1;
    }
    const auto& [sockets, owners] = listing;

    freeport::netstat::writeListing(sockets, owners);
    return 0;
}
