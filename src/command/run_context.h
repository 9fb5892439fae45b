#pragma once

// What every part of one run shares: the system and the request, the
// holders found and the rows of the report, the first look, the clock.
// Each part (the judging and the sequence in freeing.cpp, the managers,
// the ending, the settle watch, lingering connections) keeps the rest of
// its state to itself.

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "command/args.h"
#include "command/outcome.h"
#include "command/system.h"
#include "containers/forwarder.h"

namespace freeport::freeing {

using Clock = System::Clock;
using Result = OwnerOutcome::Result;
using Why = OwnerOutcome::Why;

// Looks while nothing else can be waited on start at this pace and slow
// down to the next, so that a long wait costs little.
inline constexpr std::chrono::milliseconds kFirstPace{10};
inline constexpr std::chrono::milliseconds kLastPace{250};

inline std::string protocolName(Protocol protocol) {
    return protocol == Protocol::Tcp ? "TCP" : "UDP";
}

inline Clock::duration seconds(double value) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// One process that held a port, whatever ports it held.
struct Owner {
    ProcessView view;                       // as first seen
    OwnerOutcome outcome;                   // port-neutral: protocol and local stay empty
    std::unique_ptr<ProcessHandle> handle;  // once it is to be ended
    struct Descendant {
        unsigned long pid = 0;
        std::unique_ptr<ProcessHandle> handle;
    };
    std::vector<Descendant> tree;          // its descendants, with --tree
    std::vector<unsigned long> unreached;  // descendants that could not be opened
    bool target = false;                   // to be ended
    bool gone = false;                     // listed, but exited by the time it was looked into
    bool signalled = false;                // signalled by us, not yet seen to exit
    bool exitedBeforeLook = false;         // seen to have exited before the latest look
    containers::Forwarder forwarder = containers::Forwarder::None;  // a runtime's port forwarder
    bool askedEngine = false;                                       // for its container
    std::optional<ManagedLookup> served;    // the engines' word on its container, asked by --only
    std::optional<unsigned long> rootless;  // the user whose rootless engine it serves
    std::optional<std::string> managedKey;  // what keeps it: a container, a unit, a service
    bool outsideGuards = false;             // refused by --only, --within or --user
    bool passesGuards = false;              // set, and it is inside all of them
};

// One socket of a port and one of its holders, or none where it has none to name.
struct Row {
    unsigned port = 0;
    Protocol protocol = Protocol::Tcp;
    std::string local;
    const Owner* owner = nullptr;
    Why why = Why::None;                           // for a row without a holder
    std::optional<std::string> managed{};          // a container's key, where one stands behind it
    std::string error{};                           // the system's words, where it refused
    std::optional<OwnerOutcome::ByHand> byHand{};  // for a hidden holder: its container, by hand
    std::vector<OwnerOutcome::Process> mayHold{};  // for a hidden holder
    std::optional<unsigned> lingering{};           // lingering connections: seconds until they go
    std::uint64_t key = 0;                         // the socket of a hidden holder, where known
};

struct RunContext {
    RunContext(System& system, const Request& request);

    System& system;
    const Request& request;
    PortSet ports;
    Clock::time_point deadline;
    Clock::time_point askBy;  // every exchange with a manager ends by then
    unsigned long self = 0;
    std::optional<unsigned long> parent;
    std::set<unsigned long> ancestors;
    std::uint64_t firstLook = 0;
    std::future<std::vector<ProcessLink>> firstTable;
    bool firstTableRead = false;
    std::map<unsigned long, std::uint64_t> startedAtFirstLook;
    std::vector<PortSocket> last;                // the latest look
    std::vector<std::unique_ptr<Owner>> owners;  // in the order first seen
    std::map<unsigned long, Owner*> byPid;       // the latest under each PID
    std::vector<Row> rows;                       // in the order first seen
    std::set<std::tuple<unsigned, Protocol, std::string, const Owner*>> rowKeys;
    std::set<unsigned> blocked;  // no socket seen, yet not bindable
    bool interrupted = false;
    std::optional<ListingFailure> lookFailed;  // why a look after the first failed

    // A dry run or a list only shows: it changes nothing and judges nothing.
    bool showOnly() const { return request.dryRun || request.list; }

    // Whether an interrupt (Ctrl+C, SIGTERM) has come: from then on nothing
    // more is signalled, and what was not reached is reported so.
    bool interruptCame();

    void addRow(Row row);

    void refuse(OwnerOutcome& outcome, Why why) const;
    static void fail(OwnerOutcome& outcome, Why why, std::string detail = {});
    // What became of it is not known: the look that would have said failed.
    void failedLook(OwnerOutcome& outcome) const;

    bool existedAtFirstLook(unsigned long pid, const ProcessView& view);
    void awaitFirstTable();

    bool holdsSomething(const Owner* owner) const { return holdsSomething(*owner->outcome.pid); }
    bool holdsSomething(unsigned long pid) const;

    std::vector<OwnerOutcome::Process> withNames(const std::vector<unsigned long>& pids);
    std::vector<OwnerOutcome::Process> childrenOf(
        unsigned long pid, std::uint64_t from = 0,
        std::optional<std::uint64_t> until = std::nullopt);
};

}  // namespace freeport::freeing
