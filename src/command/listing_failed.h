#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace freeport {

// Why a look at the sockets or their holders failed: nothing it said can be
// trusted, and "nobody holds it" least of all.
struct ListingFailure {
    enum class What {
        SocketTables,  // the system's socket tables
        Holders,       // the processes' descriptors
        ToolTimedOut,  // the listing tool did not end within `number` seconds
        ToolExited,    // the listing tool ended with status `number`
        System,        // the system refused a call on the way: its error `number`
        ForeignProc,   // /proc is another PID namespace's: its PIDs are not ours
    };
    What what = What::SocketTables;
    unsigned long number = 0;
    std::string system{};  // the system's own words for it, where it gave any

    bool operator==(const ListingFailure&) const = default;
};

// What the system layer throws where a look fails; the report words it.
class ListingFailed : public std::runtime_error {
public:
    explicit ListingFailed(ListingFailure failure)
        : std::runtime_error("the connection listing failed"), failure_(std::move(failure)) {}
    const ListingFailure& failure() const noexcept { return failure_; }

private:
    ListingFailure failure_;
};

}  // namespace freeport
