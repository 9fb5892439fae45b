#pragma once

// What came of asking a peer (a container engine, a message bus, the service
// control manager) or the system for something: one word for each way it
// ends, from the lowest layer up. The peer's own words are the detail; a
// state of a peer's own that matters to the rules is a field beside it.

#include <string>

namespace freeport {

struct Answer {
    enum class Kind {
        Found,        // answered: what was asked for is there
        Absent,       // nothing there: no such thing, or no peer to ask
        Denied,       // not ours to ask, or to do
        Refused,      // the peer said no
        Failed,       // no answer could be had or understood
        TimedOut,     // no answer by the deadline
        Interrupted,  // Ctrl+C or SIGTERM came first
    };
    Kind kind = Kind::Failed;
    std::string detail{};  // for people: the peer's or the system's words
};

}  // namespace freeport
