#pragma once

// One HTTP exchange with a server on a Unix stream socket, each step bounded
// in time.

#include <chrono>
#include <string>
#include <string_view>

#include "containers/http.h"

namespace freeport::containers {

struct Exchange {
    enum class Outcome {
        Answered,  // a whole response, whatever its status
        NoServer,  // no socket file, or nothing listening on it
        Denied,    // not allowed to connect
        Failed,    // anything else: timeout, broken reply, out of descriptors
    };
    Outcome outcome = Outcome::Failed;
    int error = 0;  // errno where the system said why
    Response response;
    std::string detail;  // for people: what went wrong, or the status line
};

// Sends `request` to the socket at `socketPath` and reads the response. The
// connection may take up to `connectTimeout`; the sending and every wait for
// more of the reply up to `timeout` each.
Exchange exchange(const std::string& socketPath, std::string_view request,
                  std::chrono::milliseconds connectTimeout, std::chrono::milliseconds timeout);

}  // namespace freeport::containers
