#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "command/args.h"
#include "command/outcome.h"
#include "command/system.h"

namespace freeport {

// How long a port that has just come free is watched before it is called
// free, where a holder's parent lives on and might start it again: long
// enough for a supervisor's pause of a few hundred milliseconds, short
// enough that a parent busy with other things costs little.
inline constexpr std::chrono::milliseconds kSettle{500};

struct Freed {
    std::vector<PortOutcome> ports;
    bool interrupted = false;  // Ctrl+C or SIGTERM cut the run short
    // Why a look after something was done failed: the report stands for
    // what was done; no port can be called free.
    std::optional<ListingFailure> lookFailed{};
};

// Frees the ports of `request` through `system`: judges every holder before
// anything is done to it, ends those it may, and waits until the ports are
// free or the wait is over. Throws ListingFailed, and OsError where the first
// look could not be started; a later one that fails is in Freed::lookFailed.
Freed freePorts(System& system, const Request& request);

}  // namespace freeport
