#pragma once

// One HTTP exchange with a server on a Unix stream socket, all of it bounded
// by one deadline and cut short by the program's interrupts.

#include <optional>
#include <string>
#include <string_view>

#include "answer.h"
#include "containers/http.h"
#include "linux/stream.h"

namespace freeport::containers {

// Found: a whole response, whatever its status. Absent: no socket file, or
// nothing listening on it. Denied: not allowed to connect. Failed: anything
// else, the deadline among it (error ETIMEDOUT), a broken reply, out of
// descriptors. Interrupted: Ctrl+C or SIGTERM came first. The detail, for
// people: what went wrong, or the status line.
struct Exchange : Answer {
    bool untrusted = false;  // Denied: a server not believed about this holder, never asked
    int error = 0;           // errno where the system said why; ETIMEDOUT at the deadline
    Response response{};
    std::optional<unsigned long> server{};  // who served it, where it answered
};

// Sends `request` to the socket at `socketPath` and reads the response, the
// whole of it by `deadline`: an engine that trickles its reply, or sends
// interim responses forever, cannot make it last longer. `waiter` sleeps as
// the program does (pollUntil where it has no interrupts of its own). As
// root, only a server believed about `holder`'s processes is asked.
Exchange exchange(const std::string& socketPath, std::string_view request, SteadyTime deadline,
                  const Waiter& waiter = pollUntil, HolderOf holder = {});

}  // namespace freeport::containers
