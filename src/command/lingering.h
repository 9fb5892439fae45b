#pragma once

// A server that had clients and had not set SO_REUSEADDR leaves its
// connections lingering when it ends (FIN-WAIT, TIME-WAIT, up to a
// minute or so), and no server can bind its port until they go: free
// means bindable. They belong to no process; they are ended where the
// system lets us, and otherwise waited for within the wait.

#include <set>

#include "command/run_context.h"

namespace freeport::freeing {

class LingeringConnections {
public:
    explicit LingeringConnections(RunContext& run) : run_(run) {}

    // Whether `port`, which no socket holds and which does not bind, has
    // lingering connections; those that have are ended or waited for by end().
    bool foundAt(unsigned port);

    // Ends them, or waits for them to go, at the ports found so and at those
    // of the servers we ended; each port where they stay is a row.
    void end();

private:
    RunContext& run_;
    std::set<unsigned> ports_;  // no socket seen, but lingering connections
};

}  // namespace freeport::freeing
